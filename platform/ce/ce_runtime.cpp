/*
 * Sets a process-wide atomic flag; repeated calls leave it true.
 */
#include "platform/ce/ce_runtime.h"

#include <atomic>

namespace {
std::atomic<bool> g_ce_ready{false};
}

void CERuntime_init(void) { g_ce_ready.store(true); }
