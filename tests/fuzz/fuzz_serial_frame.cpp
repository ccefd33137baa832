// Bytes as the serial control protocol's reader has them pending from the
// serial line: frames (video settings, device information, reboot and
// recovery) and the start of an update package. The port is a pipe whose
// sender has gone, so answers go nowhere and an update ends at once; the
// board's reboot is only recorded under the fuzz root.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "fuzz_root.h"
#include "master/serial_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    fuzz_root();
    return true;
  }();
  (void)init;
  if (size > 2 * SERIALCFG_READ_SIZE) size = 2 * SERIALCFG_READ_SIZE;
  int p[2];
  if (pipe(p) != 0) return 0;
  close(p[1]);
  SerialCfgState st;
  st.fd = p[0];
  st.boardtype = 3;
  std::vector<uint8_t> pending(data, data + size);
  int left = serial_cfg_handle_pending(&st, pending.data(), static_cast<int>(size));
  if (left < 0 || static_cast<size_t>(left) > size) abort();
  close(p[0]);
  return 0;
}
