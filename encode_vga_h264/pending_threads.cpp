// Stand-ins for the pipeline threads that are not built yet: each meets the
// start and clean-up points like the real thread and waits for the quit flag.
#include <unistd.h>

#include "encode_vga_h264/slave.h"

namespace {
void idle_until_quit() {
  while (!gblGetQuit()) usleep(20000);
}
void* idle_thread(Rendezvous_Handle init, Rendezvous_Handle cleanup) {
  Rendezvous_meet(init);
  idle_until_quit();
  Rendezvous_meet(cleanup);
  return THREAD_SUCCESS;
}
}  // namespace

void* dynamicThrFxn(void* arg) {
  auto* e = static_cast<DynamicEnv*>(arg);
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}
