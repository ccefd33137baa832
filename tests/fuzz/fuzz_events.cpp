// The events file reader over arbitrary file contents.
#include <cstdint>
#include <cstdlib>

#include "master/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  event_entry e[8] = {};
  int all = parse_events(reinterpret_cast<const char*>(data), size, nullptr, 0);
  int n = parse_events(reinterpret_cast<const char*>(data), size, e, 8);
  // The count must fit the 8 slots of e and not exceed what the call without an array returned for
  // the same bytes.
  if (n < 0 || n > 8 || n > all) abort();
  for (int i = 0; i < n; i++)
    if (e[i].index != i) abort();
  return 0;
}
