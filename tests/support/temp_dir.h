// Temporary directories for tests: made with mkdtemp (a failure ends the test
// program at once, before anything is written elsewhere) and removed with
// everything in them when they go, without a shell. A BoardRoot is also the
// simulated board's root (QEL_ROOT) for its lifetime.
#pragma once
#include <string>

namespace qeltest {

class TempDir {
 public:
  // A new directory /tmp/<tag>-XXXXXX.
  explicit TempDir(const std::string& tag = "qel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` ("/sim/input") inside the directory.
  std::string p(const std::string& rel) const { return path_ + rel; }
  // Writes a whole file (its folders made first); it appears at once, as a
  // new file, so that a reader that watches it sees one change.
  void write(const std::string& rel, const std::string& bytes) const;
  // A file's bytes; empty when it cannot be read.
  std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

class BoardRoot : public TempDir {
 public:
  explicit BoardRoot(const std::string& tag = "qel-root");
  ~BoardRoot();
};

}  // namespace qeltest
