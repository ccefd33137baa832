/*
 * Keeps a test's files in a directory of its own, with paths formed by appending to its root.
 * BoardRoot also points QEL_ROOT at that directory and calls qel_root_reload() after each change
 * of the variable.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/qel_path.h"

namespace qeltest {

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

void TempDir::write(const std::string& rel, const std::string& bytes) const {
  const std::string full = p(rel);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  // The bytes go to a neighbouring name first; the inner block closes the stream, which flushes
  // it, before the rename replaces the target.
  const std::string tmp = full + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::rename(tmp.c_str(), full.c_str());
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream in(p(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

BoardRoot::BoardRoot(const std::string& tag) : TempDir(tag) {
  setenv("QEL_ROOT", path().c_str(), 1);
  qel_root_reload();
}

BoardRoot::~BoardRoot() {
  // This runs before the base destructor removes the directory, so QEL_ROOT stops naming it while
  // it still exists.
  unsetenv("QEL_ROOT");
  qel_root_reload();
}

}  // namespace qeltest
