/*
 * Serves either the monotonic clock or a stored test time, held in atomics so that threads can
 * share it without a lock.
 */
#include "platform/board/sim_clock.h"

#include <atomic>

#include "common/mono_clock.h"

namespace {
std::atomic<bool> stepped{false};
std::atomic<int64_t> steppedNow{0};
}  // namespace

int64_t sim_clock_us() { return stepped.load() ? steppedNow.load() : qel_mono_us(); }

void sim_clock_set_stepped(bool on) {
  // Stored before the switch, so that no reader in stepped mode sees the initial 0.
  if (on) steppedNow = qel_mono_us();
  stepped = on;
}

bool sim_clock_stepped() { return stepped.load(); }

void sim_clock_advance_to(int64_t due) {
  int64_t now = steppedNow.load();
  // A failed exchange reloads now, so a later time set by another thread ends the loop.
  while (now < due && !steppedNow.compare_exchange_weak(now, due)) {
  }
}
