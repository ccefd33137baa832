/*
 * Parses the whole seconds at the start of the proc text and passes them to the formatter that
 * fills the caller's buffer.
 */
#include "common/uptime.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

void qel_uptime_format(long s, char* buf) {
  // 3900 seconds give "1:5".
  snprintf(buf, 16, "%d:%d", static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60));
}

int qel_uptime_str(char* buf) {
  if (!buf) {
    // Reporting through the error line would recurse into us; print directly.
    fprintf(stderr, "[E] uptime.cpp:%d:%s: params invalid\n", __LINE__, __func__);
    return -1;
  }
  int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[33] = {0};
  ssize_t n = read(fd, text, 32);
  close(fd);
  if (n < 0) return -1;
  long s = 0;
  // Stops at the decimal point, so "3900.52" counts as 3900 seconds.
  for (ssize_t i = 0; i < n && isdigit(static_cast<unsigned char>(text[i])); i++) {
    s = s * 10 + (text[i] - '0');
    if (s > 1000000000L) break;
  }
  qel_uptime_format(s, buf);
  return 0;
}
