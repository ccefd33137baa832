// Helpers of the audio tests: a temporary board root, 16-bit PCM tones, an
// ADTS header reader written from ISO/IEC 14496-3 independently of the
// codec, an AAC decoder (libavcodec) and a tone-frequency estimate.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/qel_path.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace audio_test {

// A board root with its sim/ folder.
class TempRoot : public qeltest::BoardRoot {
 public:
  TempRoot() : BoardRoot("qel-audio") { qel_mkdirs(path() + "/sim"); }
};

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Interleaved 16-bit samples: left at fl Hz, right at fr Hz, from sample `first` on.
inline std::vector<int16_t> tone_pcm(int rate, int channels, double fl, double fr, int64_t first, int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < channels; c++) {
      double f = c == 0 ? fl : fr;
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(std::lrint(12000.0 * std::sin(2 * M_PI * f * static_cast<double>(first + i) / rate)));
    }
  return pcm;
}

struct Adts {
  bool valid = false;
  int id = -1, layer = -1, protectionAbsent = -1, profile = -1, rateIndex = -1, channels = -1;
  int frameLength = -1, fullness = -1, rawBlocks = -1;
};

inline Adts parse_adts(const uint8_t* h, size_t n) {
  Adts a;
  if (n < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return a;
  a.valid = true;
  a.id = (h[1] >> 3) & 1;
  a.layer = (h[1] >> 1) & 3;
  a.protectionAbsent = h[1] & 1;
  a.profile = (h[2] >> 6) & 3;
  a.rateIndex = (h[2] >> 2) & 0xF;
  a.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
  a.frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  a.fullness = ((h[5] & 0x1F) << 6) | (h[6] >> 2);
  a.rawBlocks = h[6] & 3;
  return a;
}

// Decodes ADTS frames (each a whole frame) to planar float channels.
inline std::vector<std::vector<float>> decode_aac(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::vector<float>> out;
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!dec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  if (ctx && pkt && fr && avcodec_open2(ctx, dec, nullptr) == 0) {
    for (const auto& f : frames) {
      if (av_new_packet(pkt, static_cast<int>(f.size())) < 0) break;
      memcpy(pkt->data, f.data(), f.size());
      int r = avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      if (r < 0) break;
      while (avcodec_receive_frame(ctx, fr) == 0) {
        int ch = fr->ch_layout.nb_channels;
        if (out.empty()) out.resize(ch);
        if (fr->format == AV_SAMPLE_FMT_FLTP)
          for (int c = 0; c < ch && c < static_cast<int>(out.size()); c++) {
            const float* s = reinterpret_cast<const float*>(fr->data[c]);
            out[c].insert(out[c].end(), s, s + fr->nb_samples);
          }
        av_frame_unref(fr);
      }
    }
  }
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Frequency of a steady tone from its rising zero crossings (interpolated).
template <typename T>
double tone_frequency(const std::vector<T>& s, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); i++) {
    double a = s[i - 1], b = s[i];
    if (a < 0 && b >= 0) {
      double t = (i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
  }
  if (crossings < 3) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

}  // namespace audio_test
