// CPU time per second of stream of the raw TCP stream server: a 1080p30
// H.264 stream of 8 Mbit/s put into a publishing object at its frame rate
// and served to 1 and to 8 TCP clients, beside ffmpeg serving the same
// stream (as TS) to one client (`ffmpeg -re -i s.ts -c copy -f mpegts
// "tcp://127.0.0.1:PORT?listen"`). The clients run in a child process that
// reads everything, so only the server's work is counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_material.h"
#include "libsrc/qel_mmnp.h"

namespace {

constexpr int kFps = 30;
constexpr int kSeconds = 6;

using Material = TsStreamMaterial;

Material& material() {
  static Material m("qel-tcp-bench", kSeconds);
  return m;
}

// A child process with `n` clients of 127.0.0.1:port (each connect retried
// for up to 10 s) that reads until every connection has ended.
pid_t start_clients(uint16_t port, int n) {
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

void BM_TcpServerCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Qel_Mmnp_Params p{};
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_TCP;
    p.port = free_tcp_port();
    Qel_Mmnp_Object* o = qel_mmnp_create(&p);
    qel_mmnp_start(o);
    const pid_t readers = start_clients(p.port, clients);
    // Wait until every client is connected.
    for (int t = 0; t < 1000; t++) {
      int n = 0;
      qel_mmnp_setopt(o, QEL_MMNP_OPT_CONNNUM, &n, 4);  // a "set" option that reads the counter
      if (n >= clients) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const double run0 = process_run_seconds(getpid());
    double wall;
    const long bytes = put_at_frame_rate(o, m, kFps, &wall);
    const double run1 = process_run_seconds(getpid());
    getrusage(RUSAGE_SELF, &r1);
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_s"] = 1000.0 * (cpu_seconds(r1) - cpu_seconds(r0)) / wall;
    state.counters["run_ms_per_s"] = 1000.0 * (run1 - run0) / wall;
    state.counters["sys_ms_per_s"] =
        (1000.0 * (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1000.0) /
        wall;
    state.counters["Mbit_per_s"] = bytes * 8.0 / wall / 1e6;
    qel_mmnp_close(o);  // shuts the clients' connections down
    int st;
    waitpid(readers, &st, 0);
  }
}
BENCHMARK(BM_TcpServerCpuPerSecond)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FfmpegCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  for (auto _ : state) {
    const uint16_t port = free_tcp_port();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?listen";
    pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-i", m.ts.c_str(), "-c", "copy", "-f", "mpegts",
             url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t readers = start_clients(port, 1);
    int st;
    rusage r{};
    wait4(pid, &st, 0, &r);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    waitpid(readers, &st, 0);
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu_seconds(r) / wall;
  }
}
BENCHMARK(BM_FfmpegCpuPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
