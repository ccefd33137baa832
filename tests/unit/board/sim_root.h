// A temporary simulated root for tests of the capture side: QEL_ROOT points
// at a fresh directory with the board type written, removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

#include "common/qel_path.h"

class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QEL_ROOT", root_.c_str(), 1);
    qel_root_reload();
    set_board(3);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    unsetenv("QEL_ROOT");
    qel_root_reload();
  }
  void write(const std::string& rel, const std::string& text) {
    std::string path = root_ + rel;
    qel_mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(root_ + rel);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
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
  std::string root_;
};
