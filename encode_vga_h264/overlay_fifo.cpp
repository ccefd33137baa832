#include "encode_vga_h264/overlay_fifo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/fifo_records.h"

namespace {

constexpr size_t kRecord = sizeof(Fifo_M2S_Msg);
constexpr size_t kMagic = 4;
// Stray bytes one poll reads through at most; the rest waits for the next.
constexpr size_t kMaxDropPerPoll = 4096;

// Where in buf[0, n) the next record may begin: the first position from 1 on
// whose bytes begin the magic (as far as they go); n when there is none.
size_t next_magic(const uint8_t* buf, size_t n) {
  for (size_t i = 1; i < n; i++) {
    const size_t cmp = n - i < kMagic ? n - i : kMagic;
    if (memcmp(buf + i, FIFO_M2S_MAGIC_QELH, cmp) == 0) return i;
  }
  return n;
}

}  // namespace

int capture_fifo_poll(int fd) {
  if (fd < 0) return CAPTURE_FIFO_NONE;
  uint8_t buf[kRecord];
  size_t have = 0, dropped = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + have, kRecord - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      printf("capture: read fifo error, ret=%d, fd=%d:%s\n", static_cast<int>(n), fd, strerror(errno));
    if (n <= 0) {
      if (have > 0) dropped += have;  // cut short: its rest will not come
      break;
    }
    have += static_cast<size_t>(n);
    // Resynchronise: whatever lies before the next magic goes.
    const size_t cmp = have < kMagic ? have : kMagic;
    if (memcmp(buf, FIFO_M2S_MAGIC_QELH, cmp) != 0) {
      const size_t skip = next_magic(buf, have);
      memmove(buf, buf + skip, have - skip);
      have -= skip;
      dropped += skip;
      if (dropped >= kMaxDropPerPoll) break;
      continue;
    }
    if (have < kRecord) continue;
    if (dropped) printf("capture:fifomsg sync error,just drop\n");
    Fifo_M2S_Msg head{};
    memcpy(&head, buf, sizeof head);
    return head.type == FIFO_M2S_OSD_RELOAD ? CAPTURE_FIFO_RELOAD : CAPTURE_FIFO_NONE;
  }
  if (!dropped) return CAPTURE_FIFO_NONE;
  printf("capture:fifomsg sync error,just drop\n");
  return CAPTURE_FIFO_DROPPED;
}
