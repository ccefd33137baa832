// A temporary simulated root for tests of the capture side: QEL_ROOT points
// at a fresh directory with the board type written, removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/qel_path.h"
#include "support/temp_dir.h"

class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = std::make_unique<qeltest::BoardRoot>("qel-capture");
    root_ = board_->path();
    set_board(3);
  }
  void TearDown() override { board_.reset(); }
  void write(const std::string& rel, const std::string& text) { board_->write(rel, text); }
  std::string read(const std::string& rel) { return board_->read(rel); }
  void set_board(int type) {
    write("/proc/qelvanta/version", "Version:1.0;Boardtype:" + std::to_string(type) + "\n");
  }
  // The scenario file; each call gets a new file so that its change is seen.
  void scenario(const std::string& text) {
    std::remove((root_ + "/sim/input").c_str());
    write("/sim/input", text);
  }
  void faults(const std::string& text) {
    std::remove((root_ + "/sim/faults").c_str());
    write("/sim/faults", text);
  }
  static int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own descriptor
  }
  std::unique_ptr<qeltest::BoardRoot> board_;
  std::string root_;
};
