// The test stream the stream benchmarks send: 1080p30 H.264 at 8 Mbit/s made
// by ffmpeg into a temporary folder (removed at exit), split into access
// units; CPU times of this process and of others, and the steady-state
// window over which the stream benchmarks compare the library with ffmpeg.
#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ce/h264_check.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/tcp_server.h"
#include "support/feeder.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

struct StreamMaterial {
  qeltest::TempDir tmp;
  std::string dir, h264;
  std::vector<TestAu> aus;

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
    aus = h264check::split_access_units(s);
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

inline double self_cpu_seconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// The steady-state window of the stream benchmarks: from kWarmupMs after the
// sending started to kWarmupMs + kWindowMs, inside a stream of kStreamSeconds.
// It leaves out start-up (for ffmpeg: loading its libraries, probing, the
// first demuxing; for the library: the first connect, the first key frame)
// and the end, so that both sides are compared on the same work.
constexpr int kStreamSeconds = 30;
constexpr int kWarmupMs = 3000;
constexpr int kWindowMs = 24000;

// Two samples of `sample()` at the ends of the window [t0 + warm-up, t0 +
// warm-up + window]; the window's wall time in *wall.
template <typename Sample>
auto window_samples(std::chrono::steady_clock::time_point t0, Sample sample, double* wall) {
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kWarmupMs));
  const auto w0 = std::chrono::steady_clock::now();
  const auto s0 = sample();
  std::this_thread::sleep_until(w0 + std::chrono::milliseconds(kWindowMs));
  const auto s1 = sample();
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return std::make_pair(s0, s1);
}

// CPU seconds of `cpu_now` over the window.
template <typename CpuNow>
double window_cpu(std::chrono::steady_clock::time_point t0, CpuNow cpu_now, double* wall) {
  const auto s = window_samples(t0, cpu_now, wall);
  return s.second - s.first;
}

// What ffmpeg cost: CPU milliseconds per second over the steady-state
// window and over its whole life (start-up and end included).
struct FfmpegCost {
  double window_ms_per_s = 0;
  double whole_life_ms_per_s = 0;
  double window_wall = 0;  // seconds
};

// Runs ffmpeg with the given arguments to its end, calling started() right
// after it was started (to connect a client to it, say). Its CPU over the
// window is the run time of its threads (which live as long as it does),
// from the scheduler's nanosecond counts.
inline FfmpegCost run_ffmpeg(const std::vector<std::string>& args, const std::function<void()>& started = nullptr) {
  std::vector<char*> argv = {const_cast<char*>("ffmpeg")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  if (started) started();
  FfmpegCost c;
  const double cpu = window_cpu(t0, [pid] { return process_run_seconds(pid); }, &c.window_wall);
  int st;
  rusage r{};
  wait4(pid, &st, 0, &r);
  const double life = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.window_ms_per_s = 1000.0 * cpu / c.window_wall;
  c.whole_life_ms_per_s = 1000.0 * cpu_seconds(r) / life;
  return c;
}

// Reports ffmpeg's two figures as counters and keeps the window's for the
// library's rows that follow (0 until ffmpeg ran).
inline double& ffmpeg_window_ms_per_s() {
  static double v = 0;
  return v;
}
inline void report_ffmpeg(benchmark::State& state, const FfmpegCost& c) {
  state.SetIterationTime(c.window_wall);
  state.counters["cpu_ms_per_s"] = c.window_ms_per_s;
  state.counters["whole_life_cpu_ms_per_s"] = c.whole_life_ms_per_s;
  ffmpeg_window_ms_per_s() = c.window_ms_per_s;
}
// The library's figure over the window, with its ratio to ffmpeg's.
inline void report_ours(benchmark::State& state, double cpu_seconds_in_window, double wall) {
  const double ms_per_s = 1000.0 * cpu_seconds_in_window / wall;
  state.SetIterationTime(wall);
  state.counters["cpu_ms_per_s"] = ms_per_s;
  if (ffmpeg_window_ms_per_s() > 0) state.counters["ratio_to_ffmpeg"] = ms_per_s / ffmpeg_window_ms_per_s();
}

// A child process with `n` clients of 127.0.0.1:port (each connect retried
// for up to 10 s) that reads until every connection has ended.
inline pid_t start_clients(uint16_t port, int n) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<pollfd> fds;
  for (int i = 0; i < n; i++) {
    for (int t = 0; t < 1000; t++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fds.push_back({fd, POLLIN, 0});
        break;
      }
      close(fd);
      usleep(10000);
    }
  }
  static char buf[1 << 16];
  size_t open = fds.size();
  while (open > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      if (recv(p.fd, buf, sizeof buf, 0) <= 0) {
        close(p.fd);
        p.fd = -1;
        open--;
      }
    }
  }
  _exit(0);
}

// The floor the kernel and the threads set under a sender: the same frames,
// already packed, sent by a plain program to `clients` readers (a child
// process) at the frame rate, over the steady-state window. With `threads`,
// one thread per client is woken through its eventfd for each frame (polled
// with the socket, as a sender thread on the ring's frame signal is); without,
// the pacing thread sends to every client itself. send_one sends one frame.
inline void plain_send_floor(benchmark::State& state, const std::vector<std::vector<unsigned char>>& frames,
                             int clients, bool threads, void (*send_one)(int, const std::vector<unsigned char>&),
                             int fps = 30) {
  const uint16_t port = free_tcp_port();
  const int l = qmn_stream_listen(port, QMN_TCP_CLIENTS);
  const pid_t readers = start_clients(port, clients);
  std::vector<int> socks, wakes;
  sockaddr_in from{};
  while (static_cast<int>(socks.size()) < clients) {
    const int fd = qmn_stream_accept(l, &from);
    if (fd >= 0) socks.push_back(fd);
  }
  std::atomic<int> next{-1};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; threads && i < clients; i++) {
    wakes.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    senders.emplace_back([&, i] {
      int done = -1;
      while (!stop) {
        pollfd p[2] = {{wakes[i], POLLIN, 0}, {socks[i], POLLRDHUP, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        uint64_t n;
        if (read(wakes[i], &n, sizeof n) < 0) continue;
        for (int f = next.load(); done < f;) send_one(socks[i], frames[++done]);
        char junk[2];
        recv(socks[i], junk, sizeof junk, MSG_DONTWAIT);
      }
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::thread pacer([&] {
    auto due = t0;
    const uint64_t one = 1;
    for (size_t f = 0; f < frames.size(); f++) {
      next.store(static_cast<int>(f));
      if (threads) {
        for (int w : wakes) {
          ssize_t r = write(w, &one, sizeof one);
          (void)r;
        }
      } else {
        for (int fd : socks) send_one(fd, frames[f]);
      }
      due += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(due);
    }
  });
  double wall;
  const double run = window_cpu(t0, [] { return process_run_seconds(getpid()); }, &wall);
  pacer.join();
  stop = true;
  for (auto& t : senders) t.join();
  for (int fd : socks) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  for (int w : wakes) close(w);
  close(l);
  int st;
  waitpid(readers, &st, 0);
  report_ours(state, run, wall);
  state.counters["run_ms_per_s"] = 1000.0 * run / wall;
}

// Puts the stream once into a publishing object at `fps` frames a second
// (1920x1080), paced from t0, with hand-off times from 0; gives the bytes the
// ring stored and the wall time since t0.
inline long put_at_frame_rate(Qel_Mmnp_Object* o, const StreamMaterial& m, int fps,
                              std::chrono::steady_clock::time_point t0, double* wall) {
  qeltest::FeedOptions opt;
  opt.fps = fps;
  opt.width = 1920;
  opt.height = 1080;
  opt.loop = false;
  opt.stamps_from_zero = true;
  qeltest::Feeder feed(o, m.aus, opt);
  feed.start(t0);
  feed.join();
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return feed.bytes();
}
