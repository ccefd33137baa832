/*
 * Formats one error line from the caller's errno and message and writes it to stderr in a single
 * fprintf.
 */
#include "common/err_line.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/uptime.h"

void qel_err_line(const char* unit, int line, const char* func, const char* fmt, ...) {
  // Taken first, since the calls below may change errno; the last statement puts it back for
  // callers that test it afterwards.
  int saved = errno;
  char* up = static_cast<char*>(calloc(1, 16));
  if (!up) {
    fprintf(stderr, "[E]%s:%d:%s: alloc mem for error time failed\n", unit, line, func);
    return;
  }
  qel_uptime_str(up);
  // Build the whole line first so that lines of concurrent threads do not mix.
  char body[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  char errtext[128];
  // This strerror_r returns the text, which may lie outside errtext, so et is what gets printed.
  const char* et = strerror_r(saved, errtext, sizeof errtext);
  fprintf(stderr, "[E]%s %s:%d:%s: %s:%s\n", up, unit, line, func, body, et);
  free(up);
  errno = saved;
}
