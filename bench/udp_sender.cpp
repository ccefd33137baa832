// CPU time per second of stream of the UDP sender: a 1080p30 H.264 stream of
// 8 Mbit/s put into a publishing object at its frame rate and sent to 1 and
// to 8 receivers registered through the demand protocol, beside ffmpeg
// sending the same stream (`ffmpeg -re -i file.ts -c copy -f mpegts udp://`)
// to one receiver. The receivers are bound sockets on loopback that nobody
// reads.
//
// Both sides are measured over the same steady-state window (stream_material.h),
// leaving out start-up (for ffmpeg: loading, probing, the first demuxing) and
// the end; ffmpeg's whole-life figure is printed beside it. Our side is this
// process's CPU (getrusage: the feeding thread with its put calls, the sender
// and the demand service); ffmpeg's is its threads' run time at the same two
// points. ffmpeg runs first, so our rows report their ratio to it.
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

double g_one_receiver_ms_per_s = 0;

// The stream, and the same stream as MPEG-TS for ffmpeg to send.
using Material = TsStreamMaterial;

Material& material() {
  static Material m("qel-udp-bench", kStreamSeconds);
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
    report_ffmpeg(state, run_ffmpeg({"-nostdin", "-v", "error", "-re", "-i", m.ts, "-c", "copy", "-f", "mpegts", url}));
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
    report_ours(state, cpu, wall);
    state.counters["Mbit_per_s"] = static_cast<double>(bytes) * 8.0 / (static_cast<double>(m.aus.size()) / kFps) / 1e6;
    if (receivers == 1) g_one_receiver_ms_per_s = ms_per_s;
    else if (g_one_receiver_ms_per_s > 0) state.counters["ratio_to_one_receiver"] = ms_per_s / g_one_receiver_ms_per_s;
    qel_mmnp_close(o);
    for (int fd : sinks) close(fd);
  }
}
BENCHMARK(BM_UdpSenderCpuPerSecond)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
