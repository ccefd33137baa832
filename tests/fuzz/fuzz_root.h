// A temporary board root for the fuzz targets that read files: made once per
// process, QEL_ROOT pointing at it, removed when the process ends.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qel_path.h"

inline const std::string& fuzz_root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/qel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    setenv("QEL_ROOT", tmpl, 1);
    qel_root_reload();
    static std::string keep = tmpl;
    atexit([] {
      std::string cmd = "rm -rf '" + keep + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", keep.c_str());
    });
    return keep;
  }();
  return root;
}

// Writes bytes to a board path (made absolute under the root), replacing it.
inline void fuzz_write(const char* boardPath, const void* data, size_t len) {
  std::string path = qel_path(boardPath);
  qel_mkdirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (len && write(fd, data, len) != static_cast<ssize_t>(len)) abort();
  close(fd);
}

inline void fuzz_write(const char* boardPath, const std::string& text) {
  fuzz_write(boardPath, text.data(), text.size());
}
