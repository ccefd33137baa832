// The test stream the stream benchmarks send: 1080p30 H.264 at 8 Mbit/s made
// by ffmpeg into a temporary folder (removed at exit), split into access
// units; and CPU times of this process and of others.
#pragma once
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce/h264_check.h"
#include "libsrc/qel_mmnp.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

struct StreamMaterial {
  qeltest::TempDir tmp;
  std::string dir, h264;
  std::vector<std::vector<unsigned char>> aus;
  std::vector<bool> key;

  // extra_cmd runs after the H.264 file exists (e.g. a copy into another
  // container); "%H" in it stands for the H.264 file.
  StreamMaterial(const char* prefix, int seconds, const std::string& x264_opts, const std::string& extra_cmd)
      : tmp(prefix), dir(tmp.path()) {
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
  StreamMaterial(const StreamMaterial&) = delete;
  StreamMaterial& operator=(const StreamMaterial&) = delete;
};

// The stream, and the same stream as MPEG-TS for ffmpeg to send (file `ts`).
using qeltest::free_tcp_port;

struct TsStreamMaterial : StreamMaterial {
  std::string ts;
  TsStreamMaterial(const char* prefix, int seconds)
      : StreamMaterial(prefix, seconds, "-preset ultrafast",
                       "ffmpeg -nostdin -v error -y -r 30 -i %H -c copy -f mpegts %H.ts"),
        ts(h264 + ".ts") {}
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

// Runs ffmpeg with the given arguments to its end; gives its CPU time in
// milliseconds per second of wall time, and the wall time.
inline double ffmpeg_cpu_ms_per_s(const std::vector<std::string>& args, double* wall) {
  std::vector<char*> argv = {const_cast<char*>("ffmpeg")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int st;
  rusage r{};
  wait4(pid, &st, 0, &r);
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 1000.0 * cpu_seconds(r) / *wall;
}

// Puts the stream into a publishing object at `fps` frames a second, paced
// from t0, with hand-off times from 0; gives the bytes the ring stored and
// the wall time since t0.
inline long put_at_frame_rate(Qel_Mmnp_Object* o, const StreamMaterial& m, int fps,
                              std::chrono::steady_clock::time_point t0, double* wall) {
  auto next = t0;
  long bytes = 0;
  for (size_t f = 0; f < m.aus.size(); f++) {
    Qel_Mmnp_AvData av{};
    av.type = m.key[f] ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
    av.data = const_cast<unsigned char*>(m.aus[f].data());
    av.len = static_cast<int>(m.aus[f].size());
    const long long us = static_cast<long long>(f) * 1000000 / fps;
    av.tv_sec = static_cast<uint32_t>(us / 1000000);
    av.tv_usec = static_cast<uint32_t>(us % 1000000);
    int n = qel_mmnp_putdata_tolib(o, &av);
    if (n > 0) bytes += n;
    next += std::chrono::microseconds(1000000 / fps);
    std::this_thread::sleep_until(next);
  }
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return bytes;
}

// The same, paced from now.
inline long put_at_frame_rate(Qel_Mmnp_Object* o, const StreamMaterial& m, int fps, double* wall) {
  return put_at_frame_rate(o, m, fps, std::chrono::steady_clock::now(), wall);
}
