// CPU time per second of stream of the raw TCP stream server: a 1080p30
// H.264 stream of 8 Mbit/s put into a publishing object at its frame rate
// and served to 1 and to 8 TCP clients, beside ffmpeg serving the same
// stream (as TS) to one client (`ffmpeg -re -i s.ts -c copy -f mpegts
// "tcp://127.0.0.1:PORT?listen"`). The clients run in a child process that
// reads everything, so only the server's work is counted. Beside them, the
// floor the server's design sets (a thread per client, woken for each frame,
// sending it in pieces of 6016 bytes): the same packed frames sent in the
// same pieces by a plain program, from one thread per client woken for each
// frame as the server's are, and, to show what the wake-ups cost, from the
// pacing thread itself to every client in turn.
//
// Every row is measured over the same steady-state window (stream_material.h);
// ffmpeg also prints its whole-life figure (start-up, library loading and
// probing included). ffmpeg runs first, so the server's rows report their
// ratio to its steady state.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_material.h"
#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/tcp_server.h"

namespace {

constexpr int kFps = 30;

using Material = TsStreamMaterial;

Material& material() {
  static Material m("qel-tcp-bench", kStreamSeconds);
  return m;
}

void BM_FfmpegCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  for (auto _ : state) {
    const uint16_t port = free_tcp_port();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?listen";
    pid_t readers = -1;
    report_ffmpeg(state, run_ffmpeg({"-nostdin", "-v", "error", "-re", "-i", m.ts, "-c", "copy", "-f", "mpegts", url},
                                    [&] { readers = start_clients(port, 1); }));
    int st;
    waitpid(readers, &st, 0);
  }
}
BENCHMARK(BM_FfmpegCpuPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
    struct Sample {
      rusage r;
      double run;
    };
    const auto t0 = std::chrono::steady_clock::now();
    long bytes = 0;  // read after the feeder is joined
    std::thread feeder([&] {
      double fed;
      bytes = put_at_frame_rate(o, m, kFps, t0, &fed);
    });
    double wall;
    const auto [s0, s1] = window_samples(
        t0,
        [] {
          Sample s;
          getrusage(RUSAGE_SELF, &s.r);
          s.run = process_run_seconds(getpid());
          return s;
        },
        &wall);
    feeder.join();
    const rusage &r0 = s0.r, &r1 = s1.r;
    report_ours(state, cpu_seconds(r1) - cpu_seconds(r0), wall);
    state.counters["run_ms_per_s"] = 1000.0 * (s1.run - s0.run) / wall;
    state.counters["sys_ms_per_s"] =
        (1000.0 * (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1000.0) /
        wall;
    state.counters["Mbit_per_s"] = bytes * 8.0 / (static_cast<double>(m.aus.size()) / kFps) / 1e6;
    // Context switches of all threads (a sleep or a preemption each): the
    // wake-ups per second the server costs.
    state.counters["csw_per_s"] =
        static_cast<double>((r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw)) / wall;
    qel_mmnp_close(o);  // shuts the clients' connections down
    int st;
    waitpid(readers, &st, 0);
  }
}
BENCHMARK(BM_TcpServerCpuPerSecond)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


// The stream's frames as the server's ring packs them (MPEG-TS).
const std::vector<std::vector<unsigned char>>& packed_frames() {
  static std::vector<std::vector<unsigned char>> frames = [] {
    std::vector<std::vector<unsigned char>> out;
    Material& m = material();
    Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_TS, nullptr, false);
    qel_ring_buffer_regthread(r, 0);
    for (size_t f = 0; f < m.aus.size(); f++) {
      Qel_Mmnp_AvData av{};
      av.type = m.aus[f].key ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
      av.data = const_cast<unsigned char*>(m.aus[f].bytes.data());
      av.len = static_cast<int>(m.aus[f].bytes.size());
      qel_ring_buffer_putdata(r, &av);
      int len = 0;
      if (const unsigned char* p = qel_ring_buffer_send_addr(r, &len, nullptr, nullptr, nullptr, 0))
        out.emplace_back(p, p + len);
    }
    qel_ring_buffer_close(r);
    return out;
  }();
  return frames;
}

// One frame in the server's pieces, one send each.
void send_one(int fd, const std::vector<unsigned char>& f) { send_package(fd, f.data(), f.size(), MSG_NOSIGNAL); }

// Arg 0: clients; arg 1: 1 = a thread per client, woken for each frame, 0 =
// the pacing thread sends to every client itself.
void BM_PlainSendFloor(benchmark::State& state) {
  const auto& frames = packed_frames();
  if (frames.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  for (auto _ : state) plain_send_floor(state, frames, static_cast<int>(state.range(0)), state.range(1) != 0, send_one);
}
BENCHMARK(BM_PlainSendFloor)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
