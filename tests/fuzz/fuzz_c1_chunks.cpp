// The c1 test client's reassembly of a received data stream into frames.
#include <cstddef>
#include <cstdint>

#include "tools/c1_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t total = 0;
  C1Frames frames([&](C1Frames::Kind, const unsigned char*, size_t n) { total += n; });
  // Fed in uneven pieces, as receives come.
  size_t at = 0, step = 1;
  while (at < size && frames.feed(data + at, step < size - at ? step : size - at)) {
    at += step;
    step = step * 3 % 1000 + 1;
  }
  if (total > size) __builtin_trap();
  return 0;
}
