/*
 * Sends queued blocks in order with gathered, non-blocking writes. Both push methods restart the
 * stall clock if nothing was waiting, and flush moves it on as data leaves. fBytes counts only
 * unsent bytes, so it shrinks even when the head block is only partly written.
 */
#include "rtsp/tcp_out_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

void TcpOutQueue::pushControl(const uint8_t* data, size_t len, int64_t nowUs) {
  // Must come before fBytes grows, since it restarts the stall clock only while the count is zero.
  noteNonEmpty(nowUs);
  fBlocks.emplace_back(data, data + len);
  fBytes += len;
}

bool TcpOutQueue::pushMedia(std::vector<uint8_t>&& block, int64_t nowUs) {
  // An empty queue takes a block of any size, so a frame larger than the
  // limit still reaches a client that keeps up.
  if (fBytes > 0 && fBytes + block.size() > fLimit) {
    ++fDropped;
    return false;
  }
  noteNonEmpty(nowUs);
  fBytes += block.size();
  fBlocks.push_back(std::move(block));
  return true;
}

int TcpOutQueue::flush(int fd, int64_t nowUs) {
  while (!fBlocks.empty()) {
    iovec iov[16];
    int n = 0;
    size_t off = fHeadOffset;
    // Only the head block can be partly sent, so the offset is 0 from the second on.
    for (auto it = fBlocks.begin(); it != fBlocks.end() && n < 16; ++it, off = 0) {
      iov[n].iov_base = it->data() + off;
      iov[n].iov_len = it->size() - off;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return -1;
    }
    if (w == 0) return 0;
    size_t left = static_cast<size_t>(w);
    fBytes -= left;
    fSinceProgress += left;
    if (fSinceProgress >= kProgressBytes) {
      fSinceProgress = 0;
      fLastProgress = nowUs;
    }
    while (left > 0) {
      size_t inHead = fBlocks.front().size() - fHeadOffset;
      // With 100 bytes unsent in the head and 250 written, the head is popped and 150 count
      // against the next block.
      if (left >= inHead) {
        left -= inHead;
        fBlocks.pop_front();
        fHeadOffset = 0;
        fSinceProgress = 0;
        fLastProgress = nowUs;
      } else {
        fHeadOffset += left;
        left = 0;
      }
    }
  }
  return 0;
}
