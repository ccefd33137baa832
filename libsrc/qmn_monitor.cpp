#include "libsrc/qmn_monitor.h"

#include <cstdint>
#include <ctime>

#include "libsrc/mmnp_object.h"

// No sender is started yet: the monitor only waits for the stop flag.
void* qmn_monitor(void* arg) {
  auto* hQmn = static_cast<Qel_Mmnp_Object*>(arg);
  if (!hQmn) return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  hQmn->monitor_state.store(1);
  const timespec pause = {0, 10 * 1000 * 1000};
  while (!hQmn->stop_flag.load(std::memory_order_relaxed)) nanosleep(&pause, nullptr);
  hQmn->monitor_state.store(2);
  return reinterpret_cast<void*>(static_cast<intptr_t>(0));
}
