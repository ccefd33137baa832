// MPEG-TS muxing throughput of the library's muxer beside FFmpeg's mpegts
// muxer, on the same real H.264 access units (the tests' x264 material,
// 1280x720).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "libsrc/frame_pack.h"
#include "libsrc/ts_mux.h"
#include "support/test_media.h"

namespace {

// 100 pictures of 1280x720 at 25 frames/s, an IDR picture every 25, from
// the tests' H.264 material.
const std::vector<TestAu>& access_units() {
  // The encoding runs once, on the first call; later calls return the same vector, so the muxers
  // get identical input. Both muxing benchmarks call this before their timed loop, which keeps the
  // encoding out of the timing.
  static const std::vector<TestAu> aus = [] {
    X264Options o;
    o.frames = 100;
    o.keyint = 25;
    o.width = 1280;
    o.height = 720;
    o.preset = "ultrafast";
    o.crf = 20;
    o.detailed = true;
    return encode_h264(o);
  }();
  return aus;
}

size_t total_bytes() {
  size_t n = 0;
  for (auto& a : access_units()) n += a.bytes.size();
  return n;
}

// Both muxers deliver into a 4 MiB ring, as the library's TS packager does:
// ours writes there directly, FFmpeg's output is copied there from its I/O
// buffer.
struct Sink {
  std::vector<unsigned char> ring = std::vector<unsigned char>(4 << 20);
  size_t pos = 0;
  // Gives n contiguous bytes and wraps to the start when they don't fit: at pos 4194000 a request
  // for 1000 would pass 4194304, so it gets offset 0. Older output is overwritten, and n must not
  // exceed the ring size.
  unsigned char* reserve(size_t n) {
    if (pos + n > ring.size()) pos = 0;
    unsigned char* p = ring.data() + pos;
    pos += n;
    return p;
  }
};

void BM_QelTsMux(benchmark::State& state) {
  const auto& aus = access_units();
  QelTS_state ts;
  qelts_config cfg;
  qel_pack_ts_config(&cfg);
  qelts_params init{};
  init.size = sizeof init;
  init.config = &cfg;
  QelTS_init(&ts, &init);
  Sink sink;
  unsigned frame = 0;
  for (auto _ : state) {
    for (auto& a : aus) {
      qelts_params p{};
      p.size = sizeof p;
      p.config = &cfg;
      p.pBuffer_for_Access_Unit = a.bytes.data();
      p.length_of_Access_Unit = static_cast<int>(a.bytes.size());
      p.stream_Type = STREAM_TYPE_H264;
      // The frame count runs on across iterations, so time never jumps back: frame 26 gives 1 s
      // and 40000 us.
      p.second = frame / 25;
      p.usecond = (frame % 25) * 40000;
      p.tspackets = sink.reserve(QelTS_max_output(a.bytes.size()));
      p.flag = a.key ? FLAG_VIDEO_IDR : FLAG_VIDEO;
      // The worst case was reserved before the size was known; this gives back the unused tail, so
      // the next unit follows directly. With 2000 reserved and 1880 written, pos drops by 120.
      sink.pos -= QelTS_max_output(a.bytes.size()) - QelTS_package(&ts, &p);
      frame++;
    }
  }
  // Counts H.264 input, not TS output, as the FFmpeg benchmark does, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_QelTsMux);

void BM_FrameSizes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(total_bytes());
  state.counters["mean_au_bytes"] = static_cast<double>(total_bytes()) / access_units().size();
}
BENCHMARK(BM_FrameSizes)->Iterations(1);

int to_sink(void* opaque, uint8_t* buf, int size) {
  memcpy(static_cast<Sink*>(opaque)->reserve(size), buf, size);
  return size;
}

void BM_FfmpegMpegts(benchmark::State& state) {
  const auto& aus = access_units();
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 1280;
  st->codecpar->height = 720;
  st->time_base = AVRational{1, 90000};
  Sink sink;
  const int iosize = 65536;
  // Must come from av_malloc, because the I/O context may replace the buffer and it is released
  // with av_freep.
  unsigned char* iobuf = static_cast<unsigned char*>(av_malloc(iosize));
  oc->pb = avio_alloc_context(iobuf, iosize, 1, &sink, nullptr, to_sink, nullptr);
  if (avformat_write_header(oc, nullptr) < 0) {
    state.SkipWithError("mpegts header");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  int64_t frame = 0;
  for (auto _ : state) {
    for (auto& a : aus) {
      av_packet_unref(pkt);
      pkt->data = const_cast<uint8_t*>(a.bytes.data());
      pkt->size = static_cast<int>(a.bytes.size());
      pkt->stream_index = 0;
      // 3600 ticks of the 90 kHz clock are one frame at 25 frames/s. Not restarting per iteration
      // keeps the timestamps rising, which the muxer requires.
      pkt->pts = pkt->dts = frame * 3600;
      pkt->flags = a.key ? AV_PKT_FLAG_KEY : 0;
      av_write_frame(oc, pkt);
      frame++;
    }
  }
  av_write_trailer(oc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  // The packet only borrowed the access unit's bytes, which the static vector owns.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  // Freed through the context, since its buffer may no longer be iobuf, and before the context
  // that holds the pointer.
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
}
BENCHMARK(BM_FfmpegMpegts);

}  // namespace

BENCHMARK_MAIN();
