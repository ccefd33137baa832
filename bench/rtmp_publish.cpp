// The RTMP publisher on a 1080p30 H.264 stream of 8 Mbit/s:
// - FLV tagging throughput of the publisher handle (tags built and turned
//   into RTMP packets, handed to a sink) beside FFmpeg's flv muxer writing
//   the same access units into memory;
// - CPU time per second of stream of the whole publisher (the stream put
//   into a publishing object at its frame rate and pushed to a local nginx
//   with its RTMP module) beside `ffmpeg -re -i s.flv -c copy -f flv rtmp://`
//   pushing the same stream into the same nginx, both over the same
//   steady-state window (stream_material.h); ffmpeg also prints its
//   whole-life figure. ffmpeg runs first, so the publisher's row reports its
//   ratio to ffmpeg's steady state;
// - the floor under the publisher: the same frames sent at the frame rate by
//   a plain program to a plain reader, each in one send as the publisher
//   sends a video packet, from a thread woken for each frame as the
//   publisher's thread is by the ring's writer, and from the pacing thread
//   itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "libsrc/nginx_rtmp.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/rtmp_sender.h"
#include "stream_material.h"

namespace {

constexpr int kFps = 30;

// 4-byte start codes on every NAL unit, as the board's encoder writes them.
std::vector<unsigned char> long_start_codes(const std::vector<unsigned char>& au) {
  std::vector<unsigned char> out;
  out.reserve(au.size() + 16);
  for (size_t i = 0; i < au.size(); i++) {
    if (i + 2 < au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (i == 0 || au[i - 1] != 0))
      out.push_back(0);
    out.push_back(au[i]);
  }
  return out;
}

struct Material : StreamMaterial {
  std::string flv;
  Material()
      : StreamMaterial("qel-rtmp-bench", kStreamSeconds, "-preset ultrafast",
                       "ffmpeg -nostdin -v error -y -r 30 -i %H -c copy -f flv %H.flv"),
        flv(h264 + ".flv") {
    for (auto& au : aus) au.bytes = long_start_codes(au.bytes);
  }
  size_t bytes() const {
    size_t n = 0;
    for (auto& a : aus) n += a.bytes.size();
    return n;
  }
};

Material& material() {
  static Material m;
  return m;
}

int count_packet(RtmpSender*, const RTMPPacket* p, void* ctx) {
  *static_cast<size_t*>(ctx) += p->m_nBodySize;
  return 1;
}

void BM_FlvTagging(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) return state.SkipWithError("no test stream (ffmpeg failed)");
  RtmpSender* h = rtmpsender_create("rtmp://127.0.0.1/live/bench", 0, 0);
  size_t out = 0;
  h->sink = count_packet;
  h->sink_ctx = &out;
  h->packet.m_nChannel = RTMP_MEDIA_CHANNEL;
  uint32_t ts = 0;
  for (auto _ : state) {
    for (auto& au : m.aus) {
      RtmpFrameParam p{};
      p.size = sizeof p;
      p.data = au.bytes.data();
      p.bufsize = static_cast<int>(au.bytes.size());
      p.kind = RTMP_KIND_VIDEO;
      p.vts = p.ats = ts += 33;
      p.vts_valid = p.ats_valid = 1;
      rtmpsender_write(h, &p);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes()));
  rtmpsender_close(h);
}
BENCHMARK(BM_FlvTagging);

// The muxer's I/O buffer is the memory its tags reach, as our tag buffer is.
int to_memory(void* opaque, uint8_t* buf, int size) {
  *static_cast<size_t*>(opaque) += static_cast<size_t>(size);
  return size;
}

void BM_FfmpegFlvMuxer(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) return state.SkipWithError("no test stream (ffmpeg failed)");
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "flv", nullptr);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 1920;
  st->codecpar->height = 1080;
  // The parameter sets of the first key frame, for the sequence header.
  const auto& first = m.aus[0].bytes;
  st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(first.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(st->codecpar->extradata, first.data(), first.size());
  st->codecpar->extradata_size = static_cast<int>(first.size());
  size_t sink = 0;
  const int iosize = 65536;
  unsigned char* iobuf = static_cast<unsigned char*>(av_malloc(iosize));
  oc->pb = avio_alloc_context(iobuf, iosize, 1, &sink, nullptr, to_memory, nullptr);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "flvflags", "no_duration_filesize", 0);
  if (avformat_write_header(oc, &opts) < 0) {
    av_dict_free(&opts);
    return state.SkipWithError("flv header");
  }
  av_dict_free(&opts);
  AVPacket* pkt = av_packet_alloc();
  int64_t frame = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < m.aus.size(); i++) {
      av_packet_unref(pkt);
      pkt->data = const_cast<uint8_t*>(m.aus[i].bytes.data());
      pkt->size = static_cast<int>(m.aus[i].bytes.size());
      pkt->stream_index = 0;
      pkt->pts = pkt->dts = av_rescale_q(frame++, AVRational{1, kFps}, st->time_base);
      pkt->flags = m.aus[i].key ? AV_PKT_FLAG_KEY : 0;
      av_write_frame(oc, pkt);
    }
  }
  av_write_trailer(oc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes()));
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
}
BENCHMARK(BM_FfmpegFlvMuxer);

void BM_FfmpegRtmpCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) return state.SkipWithError("no test stream (ffmpeg failed)");
  NginxRtmp nginx;
  if (!nginx.start()) return state.SkipWithError("nginx with the RTMP module did not start");
  for (auto _ : state)
    report_ffmpeg(state, run_ffmpeg({"-nostdin", "-v", "error", "-re", "-i", m.flv, "-c", "copy", "-f", "flv",
                                     nginx.url("ffmpeg")}));
}
BENCHMARK(BM_FfmpegRtmpCpuPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The library: the stream put at 30 frames/s and published to nginx.
void BM_RtmpPublisherCpuPerSecond(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) return state.SkipWithError("no test stream (ffmpeg failed)");
  NginxRtmp nginx;
  if (!nginx.start()) return state.SkipWithError("nginx with the RTMP module did not start");
  for (auto _ : state) {
    Qel_Mmnp_Params p{};
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_RTMP;
    const std::string url = nginx.url("ours");
    strncpy(p.url, url.c_str(), sizeof p.url - 1);
    p.width = 1920;
    p.height = 1080;
    p.video_compress = 1;
    Qel_Mmnp_Object* o = qel_mmnp_create(&p);
    qel_mmnp_start(o);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread feeder([&] {
      double fed;
      put_at_frame_rate(o, m, kFps, t0, &fed);
    });
    double wall;
    struct Sample {
      double cpu;
      uint32_t bytes;
    };
    const auto [s0, s1] = window_samples(
        t0,
        [o] {
          Qel_Mmnp_Status st{};
          qel_mmnp_getopt(o, QEL_MMNP_OPT_STATUS, &st, sizeof st);
          return Sample{self_cpu_seconds(), st.bytes_sent};
        },
        &wall);
    feeder.join();
    report_ours(state, s1.cpu - s0.cpu, wall);
    state.counters["Mbit_per_s"] = (s1.bytes - s0.bytes) * 8.0 / wall / 1e6;
    qel_mmnp_close(o);
  }
}
BENCHMARK(BM_RtmpPublisherCpuPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


// Arg: 1 = a sender thread woken for each frame, 0 = the pacing thread sends.
void send_whole(int fd, const std::vector<unsigned char>& f) {
  for (size_t off = 0; off < f.size();) {
    const ssize_t n = send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void BM_PlainSendFloor(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) return state.SkipWithError("no test stream (ffmpeg failed)");
  static const std::vector<std::vector<unsigned char>> frames = [&m] {
    std::vector<std::vector<unsigned char>> f;
    for (const auto& au : m.aus) f.push_back(au.bytes);
    return f;
  }();
  for (auto _ : state) plain_send_floor(state, frames, 1, state.range(0) != 0, send_whole, kFps);
}
BENCHMARK(BM_PlainSendFloor)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
