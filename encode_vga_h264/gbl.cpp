// The encoder's process-wide quit flag. It is set once and never cleared;
// an atomic, so that the SIGINT handler may set it without taking a lock.
#include <atomic>

#include "encode_vga_h264/slave.h"

namespace {
std::atomic<int> g_quit{0};
}

void gblSetQuit(void) { g_quit.store(1); }
int gblGetQuit(void) { return g_quit.load(); }
