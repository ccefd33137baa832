// Update packages as they arrive on the serial port: the header and record
// checks of the installer, and the per-record installer on its own (the MAC
// check stops unsigned input before the records), on a throw-away board root.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_root.h"
#include "master/update_qelu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int devnull = [] {
    fuzz_root();
    setenv("QEL_UPDATE_READ_TIMEOUT_MS", "1", 1);
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
  }();
  if (size > (1u << 20)) return 0;
  doUpdateQelu(devnull, data, static_cast<int>(size), 3);
  signalFileUpdate(data, static_cast<int>(size));
  return 0;
}
