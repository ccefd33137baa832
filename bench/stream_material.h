// The test stream the stream benchmarks send: 1080p30 H.264 at 8 Mbit/s made
// by ffmpeg into a temporary folder (removed at exit), split into access
// units; and CPU times of this process and of others.
#pragma once
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ce/h264_check.h"

struct StreamMaterial {
  std::string dir, h264;
  std::vector<std::vector<unsigned char>> aus;
  std::vector<bool> key;

  // extra_cmd runs after the H.264 file exists (e.g. a copy into another
  // container); "%H" in it stands for the H.264 file.
  StreamMaterial(const char* prefix, int seconds, const std::string& x264_opts, const std::string& extra_cmd) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) return;
    dir = t.data();
    h264 = dir + "/s.h264";
    std::string extra = extra_cmd;
    for (size_t p; (p = extra.find("%H")) != std::string::npos;) extra.replace(p, 2, h264);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
                            std::to_string(seconds) + " -c:v libx264 " + x264_opts +
                            " -bf 0 -g 30 -b:v 8M -maxrate 8M -bufsize 4M -f h264 " + h264 +
                            (extra.empty() ? "" : " && " + extra);
    if (system(cmd.c_str()) != 0) return;
    std::ifstream in(h264, std::ios::binary);
    std::vector<unsigned char> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& au : h264check::split_access_units(s)) {
      aus.push_back(std::move(au.bytes));
      key.push_back(au.key);
    }
  }
  ~StreamMaterial() {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  StreamMaterial(const StreamMaterial&) = delete;
  StreamMaterial& operator=(const StreamMaterial&) = delete;
};

// utime + stime of another process, all its threads, in seconds (/proc/PID/stat).
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(all.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> f; n++) {
    if (n == 14) utime = std::stoull(f);
    if (n == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on a CPU of every thread of another process, in seconds, from the
// scheduler's nanosecond counts (/proc/PID/task/TID/schedstat): finer than
// the clock ticks of /proc/PID/stat over a window of a few seconds.
inline double process_run_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      unsigned long long ns = 0;
      if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
    closedir(d);
  }
  return total;
}

inline double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
