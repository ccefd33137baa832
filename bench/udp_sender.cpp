// CPU time per second of stream of the UDP sender: a 1080p30 H.264 stream of
// 8 Mbit/s put into a publishing object at its frame rate and sent to 1 and
// to 8 receivers registered through the demand protocol, beside ffmpeg
// sending the same stream (`ffmpeg -re -i file.ts -c copy -f mpegts udp://`)
// to one receiver. The receivers are bound sockets on loopback that nobody
// reads.
//
// Both sides are measured over the same steady-state window: from kWarmupMs
// after the sending started to kWarmupMs + kWindowMs, leaving out start-up
// (for ffmpeg: loading, probing, the first demuxing) and the end. Our side is
// this process's CPU (getrusage: the feeding thread with its put calls, the
// sender and the demand service); ffmpeg's is read from /proc/PID/stat at the
// same two points. ffmpeg runs first, so our rows report their ratio to it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_material.h"
#include "libsrc/demand_server.h"
#include "libsrc/qel_mmnp.h"

namespace {

constexpr int kFps = 30;
constexpr int kSeconds = 30;
constexpr int kWarmupMs = 3000;
constexpr int kWindowMs = 24000;

double g_ffmpeg_ms_per_s = 0;  // ffmpeg's steady-state cost, once measured
double g_one_receiver_ms_per_s = 0;

double self_cpu_seconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// CPU seconds of `cpu_now` over the window [t0 + warm-up, t0 + warm-up + window].
template <typename CpuNow>
double window_cpu(std::chrono::steady_clock::time_point t0, CpuNow cpu_now, double* wall) {
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kWarmupMs));
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  std::this_thread::sleep_until(w0 + std::chrono::milliseconds(kWindowMs));
  const double c1 = cpu_now();
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return c1 - c0;
}

// The stream, and the same stream as MPEG-TS for ffmpeg to send.
using Material = TsStreamMaterial;

Material& material() {
  static Material m("qel-udp-bench", kSeconds);
  return m;
}

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

int sink() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool register_port(uint16_t service, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  demand_message m{};
  memcpy(m.head.magic, "qel", 3);
  m.head.code = QEL_RQ_CONNECTION;
  m.body.port = port;
  m.body.enable = 1;
  demand_answer ans{};
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m) &&
            recv(fd, &ans, sizeof ans, MSG_WAITALL) == static_cast<ssize_t>(sizeof ans) && ans.body.result == 0;
  close(fd);
  return ok;
}

// ffmpeg sending the same stream (as a TS file) to one receiver.
void BM_FfmpegCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  for (auto _ : state) {
    int fd = sink();
    const std::string url = "udp://127.0.0.1:" + std::to_string(bound_port(fd)) + "?pkt_size=1316";
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-i", m.ts.c_str(), "-c", "copy", "-f", "mpegts",
             url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    double wall = 0;
    const double cpu = window_cpu(t0, [pid] { return process_cpu_seconds(pid); }, &wall);
    int st;
    rusage r{};
    wait4(pid, &st, 0, &r);
    const double life = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    g_ffmpeg_ms_per_s = 1000.0 * cpu / wall;
    state.counters["cpu_ms_per_s"] = g_ffmpeg_ms_per_s;
    state.counters["whole_life_cpu_ms_per_s"] = 1000.0 * cpu_seconds(r) / life;
    close(fd);
  }
}
BENCHMARK(BM_FfmpegCpuPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The library: the stream put at 30 frames/s, sent to `receivers` ports.
void BM_UdpSenderCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  const int receivers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    qmn_demand_port = bound_port(probe);
    close(probe);
    Qel_Mmnp_Params p{};
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_UDP;
    strcpy(p.ip, "0.0.0.0");
    Qel_Mmnp_Object* o = qel_mmnp_create(&p);
    qel_mmnp_start(o);
    std::vector<int> sinks;
    for (int i = 0; i < receivers; i++) {
      sinks.push_back(sink());
      for (int t = 0; t < 200 && !register_port(qmn_demand_port, bound_port(sinks.back())); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = std::chrono::steady_clock::now();
    long bytes = 0;  // read after the feeder is joined
    std::thread feeder([&] {
      double fed = 0;
      bytes = put_at_frame_rate(o, m, kFps, t0, &fed);
    });
    double wall = 0;
    const double cpu = window_cpu(t0, self_cpu_seconds, &wall);
    feeder.join();
    const double ms_per_s = 1000.0 * cpu / wall;
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_s"] = ms_per_s;
    state.counters["Mbit_per_s"] = static_cast<double>(bytes) * 8.0 / (static_cast<double>(m.aus.size()) / kFps) / 1e6;
    if (g_ffmpeg_ms_per_s > 0) state.counters["ratio_to_ffmpeg"] = ms_per_s / g_ffmpeg_ms_per_s;
    if (receivers == 1) g_one_receiver_ms_per_s = ms_per_s;
    else if (g_one_receiver_ms_per_s > 0) state.counters["ratio_to_one_receiver"] = ms_per_s / g_one_receiver_ms_per_s;
    qel_mmnp_close(o);
    for (int fd : sinks) close(fd);
  }
}
BENCHMARK(BM_UdpSenderCpuPerSecond)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
