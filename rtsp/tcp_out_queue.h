// The bounded send queue of one RTSP connection: responses and interleaved
// RTP/RTCP frames wait here until the socket takes them. Media frames are
// accepted whole or refused whole, so a client that reads slowly loses frames
// instead of holding up the loop; stalledFor() tells how long it has taken no
// block (a frame's packets, or a response) nor kProgressBytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class TcpOutQueue {
 public:
  explicit TcpOutQueue(size_t limitBytes) : fLimit(limitBytes) {}

  // Appends always (RTSP responses).
  void pushControl(const uint8_t* data, size_t len, int64_t nowUs);
  // Appends when the whole block fits under the limit (or the queue is
  // empty); false: refused.
  bool pushMedia(std::vector<uint8_t>&& block, int64_t nowUs);
  // Writes what the socket takes without blocking; -1 on a socket error.
  int flush(int fd, int64_t nowUs);

  bool empty() const { return fBytes == 0; }
  size_t bytes() const { return fBytes; }
  // A trickle of bytes (the kernel making a little room now and then) is no
  // progress; a whole block or this many bytes is.
  static constexpr size_t kProgressBytes = 64 * 1024;
  // Microseconds since the queue last made progress while holding data (0 when empty).
  int64_t stalledFor(int64_t nowUs) const { return empty() ? 0 : nowUs - fLastProgress; }
  uint64_t droppedBlocks() const { return fDropped; }

 private:
  void noteNonEmpty(int64_t nowUs) {
    if (fBytes == 0) {
      fLastProgress = nowUs;
      fSinceProgress = 0;
    }
  }
  size_t fLimit;
  std::deque<std::vector<uint8_t>> fBlocks;
  size_t fHeadOffset = 0;  // bytes of the first block already written
  size_t fBytes = 0;       // bytes waiting
  size_t fSinceProgress = 0;  // bytes written since the last progress
  int64_t fLastProgress = 0;
  uint64_t fDropped = 0;
};
