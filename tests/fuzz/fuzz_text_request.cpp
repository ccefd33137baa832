// The text commands and queries of the control protocol as a client sends
// them, through the code that serves a connection: the first byte's low bit
// picks command or query, the rest is the text. Files named by the text land
// in the configuration directory of a board root or nowhere.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "fuzz_dialog.h"
#include "fuzz_root.h"
#include "master/dialog.h"
#include "master/dialog_text.h"
#include "master/lifecycle.h"
#include "master/update_qelu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  if (size == 0) return 0;
  // No encoder runs: the storage-format command does not wait for one.
  global_flag_e = 1;
  slave_pid = -1;
  g_board_v2 = 1;
  qel_mkdirs(qel_path("/mnt/apps/configFile"));
  unlink(qel_path("/sim/actions.log").c_str());
  std::string m = "qel";
  m += static_cast<char>((data[0] & 1) ? QEL_RQ_TEXTQUERY : QEL_RQ_TEXTCMD);
  m.append(reinterpret_cast<const char*>(data + 1), size - 1);

  char path[512];
  std::string name(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  if (text_config_path(name.c_str(), path, sizeof path) == 0) {
    if (strncmp(path, TEXT_CONFIG_DIR, strlen(TEXT_CONFIG_DIR)) != 0) abort();
    const char* bare = path + strlen(TEXT_CONFIG_DIR);
    if (strchr(bare, '/') || !strcmp(bare, "..") || !strcmp(bare, ".") || !*bare) abort();
    // Never a save's temporary, never the update key's former file.
    if (atomic_file_is_temp(bare) || !strcmp(path, QELU_KEY_FILE_OLD)) abort();
  }

  fuzz_dialog_serve(m);
  return 0;
}
