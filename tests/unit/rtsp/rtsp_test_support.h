// Shared pieces of the rtsp library tests: a source that plays a list of
// frames, a recorder of interleaved packet batches, and an RTP packet reader.
#pragma once
#include <cstring>
#include <functional>
#include <vector>

#include "rtsp/live_media.h"

// Delivers the given frames in order (then repeats them when loop is set),
// each with the given duration; frames larger than the space offered are cut
// into pieces with the rest reported as truncated, the way the encoder's ring
// source does.
class FrameListSource : public FramedSource {
 public:
  FrameListSource(UsageEnvironment& env, std::vector<std::vector<uint8_t>> frames, unsigned durationUs, bool loop)
      : FramedSource(env), fFrames(std::move(frames)), fDuration(durationUs), fLoop(loop) {}
  unsigned maxFrameSize() const override { return fMaxFrame; }
  unsigned fMaxFrame = 0;
  int fDelivered = 0;
  std::function<void(size_t frameIndex)> fOnFrame;  // called as each whole frame starts
  // The time each frame comes with, by its index (none given: 1000 s for all).
  std::vector<struct timeval> fTimes;

 protected:
  void doGetNextFrame() override {
    if (fIndex == fFrames.size()) {
      if (!fLoop) {
        handleClosure();
        return;
      }
      fIndex = 0;
    }
    if (fOffset == 0 && fOnFrame) fOnFrame(fIndex);
    const auto& f = fFrames[fIndex];
    const size_t index = fIndex;
    size_t left = f.size() - fOffset;
    size_t n = left < fMaxSize ? left : fMaxSize;
    memcpy(fTo, f.data() + fOffset, n);
    fFrameSize = static_cast<unsigned>(n);
    fNumTruncatedBytes = static_cast<unsigned>(left - n);
    fOffset += n;
    if (fOffset == f.size()) {
      fOffset = 0;
      ++fIndex;
    }
    fPresentationTime = index < fTimes.size() ? fTimes[index] : timeval{1000, 0};
    fDurationInMicroseconds = fDuration;
    ++fDelivered;
    FramedSource::afterGetting(this);
  }

 private:
  std::vector<std::vector<uint8_t>> fFrames;
  unsigned fDuration;
  bool fLoop;
  size_t fIndex = 0, fOffset = 0;
};

// An H.264 framer whose frame rate a test sets, as the encoder's glue does.
class RateFramer : public H264VideoStreamFramer {
 public:
  RateFramer(UsageEnvironment& env, FramedSource* in, double fps) : H264VideoStreamFramer(env, in, True, False) {
    fFrameRate = fps;
  }
  void SetFramerate(double fps) { fFrameRate = fps; }
};

// Records what a sink sends to an interleaved destination.
class BatchRecorder : public RTPInterleavedOutput {
 public:
  bool sendInterleaved(uint8_t channel, const RTPPacketBatch& batch) override {
    uint32_t begin = 0;
    for (uint32_t end : batch.ends) {
      packets.emplace_back(batch.bytes.begin() + begin, batch.bytes.begin() + end);
      channels.push_back(channel);
      begin = end;
    }
    return true;
  }
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> channels;
};

struct RtpPacket {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  std::vector<uint8_t> payload;
};

inline RtpPacket parseRtp(const std::vector<uint8_t>& p) {
  RtpPacket r;
  r.marker = (p[1] & 0x80) != 0;
  r.pt = p[1] & 0x7F;
  r.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
  r.ts = (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
  r.payload.assign(p.begin() + 12, p.end());
  return r;
}

// An Annex-B NAL unit: 4-byte start code, header byte, then `size - 1` bytes
// of a pattern that never forms a start code.
inline std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t firstPayload = 0x88) {
  std::vector<uint8_t> v = {0, 0, 0, 1, header};
  for (size_t i = 1; i < size; ++i) v.push_back(i == 1 ? firstPayload : static_cast<uint8_t>(0x10 + i % 200));
  return v;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// A real SPS and PPS (1280x720 High profile, as x264 writes them).
inline const std::vector<uint8_t>& testSps() {
  static const std::vector<uint8_t> v = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb,
                                         0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03,
                                         0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60};
  return v;
}
inline const std::vector<uint8_t>& testPps() {
  static const std::vector<uint8_t> v = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
  return v;
}
inline std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& n) {
  std::vector<uint8_t> v = {0, 0, 0, 1};
  v.insert(v.end(), n.begin(), n.end());
  return v;
}
