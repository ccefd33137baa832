// Whether a directory holds a board, for the tools that write a board's
// files: a board root has the board's version file (proc/qelvanta/version,
// or root/version.ini), as the real board has /proc/qelvanta/version.
#pragma once
#include <string>
#include <unistd.h>

inline bool board_root_holds_board(const std::string& root) {
  return access((root + "/proc/qelvanta/version").c_str(), F_OK) == 0 ||
         access((root + "/root/version.ini").c_str(), F_OK) == 0;
}
