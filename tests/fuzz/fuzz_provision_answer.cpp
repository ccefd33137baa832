// The provisioning service's answer, searched for its serial-number marker.
#include <cstdint>
#include <cstdlib>

#include "master/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sn = provision_parse_answer(reinterpret_cast<const char*>(data), size);
  if (sn == 0 || sn < -1) abort();
  return 0;
}
