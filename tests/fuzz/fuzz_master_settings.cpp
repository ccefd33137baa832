// The supervisor's main configuration file as its load_params2 reads it from
// the board root, then a save of what was read: every text must come out
// bounded and the file must still be written whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_root.h"
#include "master/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  fuzz_write(MASTER_CFG_SYSTEM2, data, size);
  settings_record rec;
  if (load_params2(&rec, MASTER_CFG_SYSTEM2) >= 0) {
    settings_to_globals(&rec);
    if (save_params2(MASTER_CFG_SYSTEM2) != 0) abort();
  }
  return 0;
}
