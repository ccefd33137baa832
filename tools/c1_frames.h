// Reassembles the frames of a c1 data stream: chunks of a 32-byte header
// and a body; a frame's first chunk begins with a prefix that tells its kind
// and length, further chunks carry the rest of it. A frame the server
// abandoned part-way is dropped when the next frame's first chunk comes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class C1Frames {
 public:
  enum Kind { KEY = 'k', VIDEO = 'v', AUDIO = 'a' };
  using Sink = std::function<void(Kind, const unsigned char*, size_t)>;
  explicit C1Frames(Sink sink) : sink_(std::move(sink)) {}

  // Feeds received bytes; false once the stream is not made of c1 chunks.
  bool feed(const unsigned char* p, size_t n) {
    if (bad_) return false;
    pending_.insert(pending_.end(), p, p + n);
    size_t at = 0;
    while (pending_.size() - at >= kHeader) {
      const unsigned char* h = pending_.data() + at;
      const uint32_t body = u32(h + 4);
      if (h[0] != 0xBC || h[3] != 0x58 || body > kChunk - kHeader) {
        bad_ = true;
        return false;
      }
      if (pending_.size() - at < kHeader + body) break;
      chunk(h + kHeader, body);
      at += kHeader + body;
      chunks++;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

  int chunks = 0, video = 0, audio = 0, dropped = 0;

 private:
  static constexpr size_t kHeader = 32, kChunk = 8192;
  static uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }

  void chunk(const unsigned char* b, size_t n) {
    size_t prefix = 0, len = 0;
    Kind kind = VIDEO;
    if (n >= 8 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
      if (b[3] == 0xFD && n >= 16) {
        kind = KEY, prefix = 16, len = u32(b + 12);
      } else if (b[3] == 0xFC) {
        kind = VIDEO, prefix = 8, len = u32(b + 4);
      } else if (b[3] == 0xF0) {
        kind = AUDIO, prefix = 8, len = static_cast<size_t>(b[6] | b[7] << 8);
      }
    }
    if (prefix) {  // a frame's first chunk (H.264 has no NAL type 0x1C..0x1F with this bit set)
      if (!frame_.empty() || want_) dropped++;
      frame_.clear();
      kind_ = kind;
      want_ = len;
      b += prefix;
      n -= prefix;
    } else if (!want_) {
      return;  // the rest of a frame whose start was not seen
    }
    frame_.insert(frame_.end(), b, b + n);
    if (frame_.size() > want_) {
      dropped++;
      frame_.clear();
      want_ = 0;
    } else if (frame_.size() == want_) {
      (kind_ == AUDIO ? audio : video)++;
      sink_(kind_, frame_.data(), frame_.size());
      frame_.clear();
      want_ = 0;
    }
  }

  Sink sink_;
  std::vector<unsigned char> pending_, frame_;
  size_t want_ = 0;
  Kind kind_ = VIDEO;
  bool bad_ = false;
};
