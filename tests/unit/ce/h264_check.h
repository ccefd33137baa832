// Test helpers for H.264 output: NAL-unit listing of an access unit,
// test pictures, and decoding with libavcodec.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/test_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace h264check {

struct Nal {
  size_t start;       // first byte of the start code
  size_t startCode;   // 3 or 4
  size_t payload;     // first byte of the NAL header
  size_t end;         // one past the last byte
  int type;
};

// Splits an Annex B byte stream at its start codes.
inline std::vector<Nal> split(const uint8_t* p, size_t n) {
  std::vector<Nal> nals;
  size_t i = 0;
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      size_t sc = (i > 0 && p[i - 1] == 0) ? 4 : 3;
      if (!nals.empty()) nals.back().end = i - (sc - 3);
      Nal nal{i - (sc - 3), sc, i + 3, n, i + 3 < n ? (p[i + 3] & 0x1f) : -1};
      nals.push_back(nal);
      i += 3;
    } else {
      i++;
    }
  }
  return nals;
}

// One access unit of an Annex B stream (key: it holds an IDR slice).
using AccessUnit = TestAu;

// Groups the NAL units of an Annex B stream into access units (single-slice
// pictures): a new unit begins at an AUD, SPS, PPS or SEI after a slice, or
// at a slice after a slice.
inline std::vector<AccessUnit> split_access_units(const std::vector<unsigned char>& s) {
  std::vector<AccessUnit> aus;
  AccessUnit cur;
  bool has_slice = false;
  for (const Nal& nal : split(s.data(), s.size())) {
    const bool slice = nal.type == 1 || nal.type == 5;
    if (has_slice && (slice || nal.type == 9 || nal.type == 7 || nal.type == 8 || nal.type == 6)) {
      aus.push_back(std::move(cur));
      cur = AccessUnit{};
      has_slice = false;
    }
    cur.bytes.insert(cur.bytes.end(), s.begin() + static_cast<long>(nal.start), s.begin() + static_cast<long>(nal.end));
    if (nal.type == 5) cur.key = true;
    has_slice = has_slice || slice;
  }
  if (!cur.bytes.empty()) aus.push_back(std::move(cur));
  return aus;
}

// A moving NV12 test picture in a buffer of `pitch` x `bufHeight` lines
// (chroma plane right behind the luma plane of bufHeight lines): a sliding
// texture with a little fresh noise in every picture, so the encoder has
// real work. Luma outside the picture is 0, chroma is (u, v).
inline void fill_picture(uint8_t* buf, int width, int height, int pitch, int bufHeight, int t,
                         uint8_t u = 128, uint8_t v = 128, int noise = 6) {
  uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(t + 1);
  memset(buf, 0, static_cast<size_t>(pitch) * bufHeight);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      seed = seed * 1664525u + 1013904223u;
      int xs = x + 2 * t, ys = y + t;
      int tex = ((xs * 7) ^ (ys * 13)) & 63;
      int val = 64 + tex + ((xs / 16 + ys / 16) & 1) * 64 + static_cast<int>(seed >> 28) % (noise + 1);
      buf[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(val > 255 ? 255 : val);
    }
  }
  uint8_t* c = buf + static_cast<size_t>(pitch) * bufHeight;
  memset(c, 0, static_cast<size_t>(pitch) * (bufHeight / 2));
  for (int y = 0; y < height / 2; y++) {
    for (int x = 0; x < width / 2; x++) {
      c[static_cast<size_t>(y) * pitch + 2 * x] = u;
      c[static_cast<size_t>(y) * pitch + 2 * x + 1] = v;
    }
  }
}

struct Picture {
  int width = 0, height = 0;
  bool key = false;
  std::vector<uint8_t> y, u, v;  // planes without padding
};

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return ok_; }
  int errors() const { return errors_; }
  const std::vector<Picture>& pictures() const { return pictures_; }

  // One access unit; returns false when the decoder refused it.
  bool feed(const uint8_t* data, size_t n) {
    std::vector<uint8_t> copy(data, data + n);
    copy.resize(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = copy.data();
    pkt_->size = static_cast<int>(n);
    int r = avcodec_send_packet(ctx_, pkt_);
    if (r < 0) errors_++;
    drain();
    return r >= 0;
  }
  void finish() {
    avcodec_send_packet(ctx_, nullptr);
    drain();
  }

 private:
  void drain() {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (frame_->decode_error_flags) errors_++;
      Picture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.key = frame_->key_frame;
      copy_plane(frame_->data[0], frame_->linesize[0], p.width, p.height, &p.y);
      copy_plane(frame_->data[1], frame_->linesize[1], p.width / 2, p.height / 2, &p.u);
      copy_plane(frame_->data[2], frame_->linesize[2], p.width / 2, p.height / 2, &p.v);
      pictures_.push_back(std::move(p));
      av_frame_unref(frame_);
    }
  }
  static void copy_plane(const uint8_t* src, int stride, int w, int h, std::vector<uint8_t>* dst) {
    dst->resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) memcpy(dst->data() + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * stride, w);
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool ok_ = false;
  int errors_ = 0;
  std::vector<Picture> pictures_;
};

}  // namespace h264check
