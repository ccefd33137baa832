// The encoder's process-wide quit flag (set once and never cleared; an
// atomic, so that the SIGINT handler may set it without taking a lock) and
// the end every thread goes through.
#include <atomic>

#include "encode_vga_h264/slave.h"

#include <cstdio>

#include "common/err_line.h"

namespace {
std::atomic<int> g_quit{0};
}

void gblSetQuit(void) { g_quit.store(1); }
int gblGetQuit(void) { return g_quit.load(); }

void slave_thread_end(void* status, const SlaveThreadEnd& end) {
  if (end.name) {
    QEL_INFO("%s thread cleaning up\n", end.name);
    fflush(stdout);
  }
  if (status == THREAD_FAILURE) gblSetQuit();
  for (Rendezvous_Handle r : end.force)
    if (r) Rendezvous_force(r);
  if (end.pause) Pause_off(end.pause);
  for (Fifo_Handle f : end.flush)
    if (f) Fifo_flush(f);
  Rendezvous_meet(end.cleanup);
}
