#include "master/event_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/sys/sys_clock.h"

namespace {
// A decimal number of at most digits digits starting at s; the end in *end.
bool number(const char* s, const char* lim, int digits, long long* v, const char** end) {
  const char* p = s;
  bool neg = p < lim && *p == '-';
  if (neg) p++;
  const char* d = p;
  while (p < lim && *p >= '0' && *p <= '9' && p - d < digits) p++;
  // A digit still left at p means the number is too long, so "type:123456" fails instead of being
  // read as 12345.
  if (p == d || (p < lim && *p >= '0' && *p <= '9')) return false;
  *v = strtoll(std::string(s, static_cast<size_t>(p - s)).c_str(), nullptr, 10);
  *end = p;
  return true;
}

// "type:%hu\ttime:%d" with the values in range; the line has no line end.
bool parse_line(const char* s, const char* lim, uint16_t* type, int32_t* t) {
  long long a, b;
  const char* p;
  // The text has no terminator at lim, so the length is checked before comparing.
  if (lim - s < 5 || memcmp(s, "type:", 5) != 0) return false;
  if (!number(s + 5, lim, 5, &a, &p) || a < 0 || a > 65535) return false;
  if (lim - p < 6 || memcmp(p, "\ttime:", 6) != 0) return false;
  // Ten digits can exceed int32, hence the range test. Text after the time is ignored.
  if (!number(p + 6, lim, 10, &b, &p) || b < INT32_MIN || b > INT32_MAX) return false;
  *type = static_cast<uint16_t>(a);
  *t = static_cast<int32_t>(b);
  return true;
}
}  // namespace

// The events file is opened without following a link, as every other file
// of the board: a link planted in its place is never written through.
int write_event(uint16_t type) {
  UniqueFd fd(open(qel_path(EVENTS_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    QEL_ERR("open event file to write failed");
    return -1;
  }
  char line[64];
  int n = snprintf(line, sizeof line, "type:%hu\ttime:%ld\n", type, static_cast<long>(qel_wall_time()));
  write_all(fd.get(), line, static_cast<size_t>(n));
  return 0;
}

int parse_events(const char* text, size_t n, event_entry* entries, int cap) {
  int count = 0;
  const char* p = text;
  const char* end = text + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without a line end is parsed too.
    const char* lim = nl ? nl : end;
    uint16_t type;
    int32_t t;
    if (parse_line(p, lim, &type, &t)) {
      // Without entries cap is ignored. With them, matches beyond cap are dropped, and index
      // counts matched lines only, so a damaged line leaves no gap.
      if (!entries) {
        count++;
      } else if (count < cap) {
        entries[count].index = static_cast<uint16_t>(count);
        entries[count].type = type;
        entries[count].time = t;
        count++;
      }
    }
    p = nl ? nl + 1 : end;
  }
  return count;
}

int read_events(event_entry* entries, int cap) {
  UniqueFd fd(open(qel_path(EVENTS_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    QEL_ERR("open event file to read failed");
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return parse_events(text.data(), text.size(), entries, cap);
}
