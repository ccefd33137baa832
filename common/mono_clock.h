// The one monotonic clock of the system, for every timeout, age and cache.
// The wall clock is used only where a date is stored or shown.
#pragma once
#include <cstdint>
#include <ctime>

inline int64_t qel_mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
inline int64_t qel_mono_ms() { return qel_mono_us() / 1000; }
