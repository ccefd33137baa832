// Stand-in for the sender that is not written yet (RTMP): it says once that
// it does not send, and idles until the stop flag is set, like a server
// that nobody connects to. The real senders replace these definitions.
#include <atomic>
#include <cstdio>
#include <ctime>

#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"

namespace {

void* idle_until_stop(std::atomic<int>* quit, const char* what) {
  if (!quit) return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  QMN_WARN("%s sender is not available in this build; nothing is sent\n", what);
  const timespec pause = {0, 50 * 1000 * 1000};
  while (!quit->load(std::memory_order_relaxed)) nanosleep(&pause, nullptr);
  quit->store(1);
  return reinterpret_cast<void*>(static_cast<intptr_t>(0));
}

}  // namespace

void* qmn_rtmpThrFxn(void* arg) {
  const RtmpEnv env = *static_cast<RtmpEnv*>(arg);
  return idle_until_stop(env.quit_flag, "RTMP");
}
