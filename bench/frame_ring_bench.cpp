// Put and read of 1080p-sized frames through the frame ring, with one and
// with eight readers taking every frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "libsrc/frame_ring.h"

static void BM_RingPutRead(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int len = static_cast<int>(state.range(1));
  Qel_Ring_Buffer* ring = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  fflush(stdout);
  for (int i = 0; i < readers; i++) qel_ring_buffer_regthread(ring, i);
  std::vector<unsigned char> frame(len, 0x5A);
  Qel_Mmnp_AvData av{};
  av.type = 6;
  av.data = frame.data();
  av.len = len;
  size_t sum = 0;
  for (auto _ : state) {
    qel_ring_buffer_putdata(ring, &av);
    for (int r = 0; r < readers; r++) {
      int got = 0;
      unsigned char* p = qel_ring_buffer_send_addr(ring, &got, nullptr, nullptr, nullptr, r);
      sum += p ? p[got - 1] : 0;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  qel_ring_buffer_close(ring);
}
// 120 kB: a 1080p picture at about 20 Mbit/s; 40 kB: at about 8 Mbit/s.
BENCHMARK(BM_RingPutRead)->Args({1, 120000})->Args({8, 120000})->Args({1, 40000})->Args({8, 40000});

BENCHMARK_MAIN();
