// The board's version files (read for the board type and the status record)
// and the standard name of the settings turned into the input type and size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/board_type.h"
#include "common/qel_path.h"
#include "master/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root;
  if (root.empty()) {
    char tmpl[] = "/tmp/qelfuzzverXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    setenv("QEL_ROOT", tmpl, 1);
    qel_root_reload();
    qel_mkdirs(root + "/proc/qelvanta");
    qel_mkdirs(root + "/root");
  }
  // The first byte picks the file, the rest is its contents.
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  remove((root + "/proc/qelvanta/version").c_str());
  remove((root + "/root/version.ini").c_str());
  const char* file = (data[0] & 1) ? "/proc/qelvanta/version" : "/root/version.ini";
  FILE* fp = fopen((root + file).c_str(), "w");
  if (!fp) abort();
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
  board_version v;
  read_board_version(&v);
  if (get_boardtype() == 0) abort();
  peripheral p{};
  gresolution_to_valum(&p, text.c_str());
  return 0;
}
