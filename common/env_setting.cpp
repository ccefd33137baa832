#include "common/env_setting.h"

#include <cerrno>
#include <cstdlib>

int qel_env_int(const char* name, long lo, long hi, int def) {
  const char* s = getenv(name);
  if (!s || !*s) return def;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, 10);
  return (errno || *end || v < lo || v > hi) ? def : static_cast<int>(v);
}
