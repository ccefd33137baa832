/*
 * Formats one message into a stack buffer and prints it to standard output when its level bit is
 * set in the process-wide mask. The level and the mask are separate relaxed atomics, so a level
 * change reaches other threads without a lock.
 */
#include "libsrc/qmn_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

Qmn_Gbl qmngbl = {{0}, {0}};

const char* const log_pre[7] = {
    "Qmn_Silence", "[Qmn_CRIT]: ", "[Qmn_Error]: ", "<Qmn_Warning>: ",
    "Qmn_Info: ",  "__Qmn_Debug__: ", "Qmn_All: ",
};

void qmn_set_loglevel(int level) {
  unsigned mask = 0;
  if (level >= 32)
    mask = ~0u;
  else if (level > 0)
    mask = (1u << level) - 1;
  qmngbl.level.store(level, std::memory_order_relaxed);
  qmngbl.mask.store(mask, std::memory_order_relaxed);
}

int qmn_get_loglevel() {
  unsigned mask = qmngbl.mask.load(std::memory_order_relaxed);
  int n = 0;
  while (n < 32 && (mask & (1u << n))) n++;
  return n;
}

void qmn_log(unsigned bit, const char* file, int line, const char* func, const char* fmt, ...) {
  if (!(qmngbl.mask.load(std::memory_order_relaxed) & bit)) return;
  // Taken before the stdio calls can overwrite it: the error suffix prints this value, and it is
  // put back at the end so that logging leaves the caller's errno alone.
  int saved = errno;
  int k = 0;
  while (k < 6 && !(bit & (1u << k))) k++;
  // The whole line is built first so that lines of concurrent threads do not mix.
  char out[1024];
  // Bit 4 stops the search at k = 2 and picks log_pre[3], the warning prefix.
  int n = snprintf(out, sizeof out, "%s", log_pre[k + 1]);
  if (bit == QMN_LOG_ERROR || bit == QMN_LOG_WARNING)
    n += snprintf(out + n, sizeof out - n, "%s:%d:%s(): ", file, line, func);
  if (n < static_cast<int>(sizeof out)) {
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(out + n, sizeof out - n, fmt, ap);
    va_end(ap);
  }
  if (bit == QMN_LOG_ERROR && n < static_cast<int>(sizeof out)) {
    char et[128];
    snprintf(out + n, sizeof out - n, ":%s\n", strerror_r(saved, et, sizeof et));
  }
  fputs(out, stdout);
  fflush(stdout);
  errno = saved;
}
