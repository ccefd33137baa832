#include "libsrc/frame_dump.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/atomic_file.h"
#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/ring_wake.h"

namespace {

struct Dump {
  std::atomic<bool> stop{false};
  pthread_t thread;
  bool running = false;
  Qel_Ring_Buffer* ring = nullptr;
  int slot = QEL_RING_NO_SLOT;
  int fd = -1;
};
Dump g_dump;

constexpr long kPollUs = 2000;  // only when the ring has no frame signal

// Writes each video frame piece by piece from a checked copy: a frame the
// writer comes round to while the file write blocks is abandoned at a piece
// boundary instead of written with overwritten bytes.
void* dump_reader(void*) {
  RingFrameWait wait(g_dump.ring);
  unsigned char piece[QEL_RING_PIECE];
  while (!g_dump.stop.load()) {
    Qel_Ring_Held held;
    if (!qel_ring_buffer_send_held(g_dump.ring, &held, g_dump.slot)) {
      wait.wait(kPollUs);
      continue;
    }
    if (held.type != 1) continue;
    for (int off = 0;;) {
      const int n = qel_ring_buffer_copy_held(g_dump.ring, &held, off, piece);
      if (n <= 0 || !write_all(g_dump.fd, piece, static_cast<size_t>(n))) break;
      off += n;
    }
  }
  return nullptr;
}

}  // namespace

int qel_mmnp_dump_start(Qel_Mmnp_Object* o, const char* path) {
  if (!path || !*path || !o || g_dump.running) return -1;
  g_dump.ring = qel_mmnp_video_ring(o);
  if (!g_dump.ring) return -1;
  g_dump.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_dump.fd < 0) {
    perror("QEL_DEBUG_DUMP");
    return -1;
  }
  g_dump.slot = qel_ring_buffer_claimthread(g_dump.ring);
  if (g_dump.slot == QEL_RING_NO_SLOT) {
    close(g_dump.fd);
    g_dump.fd = -1;
    return -1;
  }
  g_dump.stop = false;
  if (pthread_create(&g_dump.thread, nullptr, dump_reader, nullptr) != 0) {
    qel_ring_buffer_unregthread(g_dump.ring, g_dump.slot);
    close(g_dump.fd);
    g_dump.fd = -1;
    return -1;
  }
  g_dump.running = true;
  printf("debug dump: published video frames go to %s\n", path);
  return 0;
}

void qel_mmnp_dump_stop(void) {
  if (!g_dump.running) return;
  g_dump.stop = true;
  pthread_join(g_dump.thread, nullptr);
  g_dump.running = false;
  qel_ring_buffer_unregthread(g_dump.ring, g_dump.slot);
  close(g_dump.fd);
  g_dump.fd = -1;
}
