// The qelcfgEnc.net decoder and the validity rules over arbitrary file bytes.
#include <cstdint>
#include <cstdlib>

#include "master/net_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net_cfg_rec c{};
  int r = net_cfg_decode(data, size, &c);
  if (r >= 0) {
    if (size != sizeof c && size != NET_CFG_EARLY_SIZE) abort();
    net_cfg_valid(&c);
  } else if (size == sizeof c || size == NET_CFG_EARLY_SIZE) {
    abort();
  }
  return 0;
}
