/*
 * Prints traces to stderr when their class is in a mask derived from the environment, which is
 * read once, by Dmai_init or the first trace check.
 */
#include "platform/dmai/dmai.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
unsigned char g_flags = 0;
std::atomic<bool> g_loaded{false};

void load_mask() {
  if (g_loaded.exchange(true)) return;
  const char* d = getenv("DMAI_DEBUG");
  int level = d ? atoi(d) : 0;
  unsigned char f = 0;
  // Levels add up: 1 gives 0xC0 and 2 gives 0xFE, which leaves GT_ENTER off. Text that is not a
  // number counts as 0.
  if (level >= 1) f |= GT_7CLASS | GT_6CLASS;
  if (level >= 2) f |= GT_1CLASS | GT_2CLASS | GT_3CLASS | GT_4CLASS | GT_5CLASS;
  g_flags = f;
}
}  // namespace

GT_Mask ti_sdo_dmai_GTMask = {"ti.sdo.dmai", &g_flags};

void Dmai_init(void) { load_mask(); }

bool GT_enabled(GT_Mask mask, int cls) {
  load_mask();
  return mask.flags && (*mask.flags & cls);
}

void GT_trace(GT_Mask mask, int cls, const char* fmt, ...) {
  if (!GT_enabled(mask, cls)) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
