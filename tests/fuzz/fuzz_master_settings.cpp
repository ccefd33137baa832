// The supervisor's reader of qelcfgEnc.system2 over arbitrary file contents,
// then a save of what it read (every text must come out bounded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qel_path.h"
#include "master/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root;
  if (root.empty()) {
    char tmpl[] = "/tmp/qelfuzzsetXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    setenv("QEL_ROOT", root.c_str(), 1);
    qel_root_reload();
    qel_mkdirs(root + "/mnt/apps/configFile");
  }
  std::string path = root + MASTER_CFG_SYSTEM2;
  FILE* fp = fopen(path.c_str(), "w");
  if (!fp) abort();
  fwrite(data, 1, size, fp);
  fclose(fp);
  settings_record rec;
  if (load_params2(&rec, MASTER_CFG_SYSTEM2) >= 0) {
    settings_to_globals(&rec);
    if (save_params2(MASTER_CFG_SYSTEM2) != 0) abort();
  }
  return 0;
}
