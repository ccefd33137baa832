#include "platform/sys/sys_clock.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

#include "common/atomic_file.h"
#include "common/qel_path.h"

namespace {
// The offset file is read again only when it was replaced (the overlay asks
// for the time with every picture).
std::mutex g_mutex;
ino_t g_ino = 0;
timespec g_mtime{};
long long g_offset = 0;

long long load_offset() {
  std::string path = qel_path("/sim/clock");
  struct stat st;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (stat(path.c_str(), &st) != 0) {
    g_ino = 0;
    return g_offset = 0;
  }
  if (st.st_ino == g_ino && st.st_mtim.tv_sec == g_mtime.tv_sec && st.st_mtim.tv_nsec == g_mtime.tv_nsec)
    return g_offset;
  long long off = 0;
  FILE* fp = fopen(path.c_str(), "re");
  if (fp) {
    if (fscanf(fp, "%lld", &off) != 1) off = 0;
    fclose(fp);
  }
  g_ino = st.st_ino;
  g_mtime = st.st_mtim;
  return g_offset = off;
}
}  // namespace

time_t qel_wall_time(void) {
  time_t now = time(nullptr);
  if (!qel_simulated()) return now;
  return now + static_cast<time_t>(load_offset());
}

int qel_set_wall_time(time_t t) {
  if (!qel_simulated()) {
    timeval tv{t, 0};
    return settimeofday(&tv, nullptr);
  }
  std::string dir = qel_path("/sim");
  qel_mkdirs(dir);
  // Replaced whole, so a reader never sees half a number.
  char text[32];
  int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(t - time(nullptr)));
  return atomic_file_replace(dir + "/clock", text, static_cast<size_t>(n), 0644) == 0 ? 0 : -1;
}
