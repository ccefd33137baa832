/*
 * Copies the published video frames to a file from a thread of its own. slave_dump_start claims a
 * reader slot on the object's ring and starts the thread, which polls that slot until
 * slave_dump_stop sets the flag and joins it. The slot and the file are given up only after the
 * join, because the thread uses both.
 */
#include "encode_vga_h264/debug_dump.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"

namespace {
std::atomic<bool> g_stop{false};
pthread_t g_thread;
bool g_running = false;
Qel_Ring_Buffer* g_ring = nullptr;
int g_slot = QEL_RING_NO_SLOT;
int g_fd = -1;

void* dump_reader(void*) {
  while (!g_stop.load()) {
    int len = 0, type = -1;
    uint32_t sec = 0, usec = 0;
    unsigned char* p = qel_ring_buffer_send_addr(g_ring, &len, &type, &sec, &usec, g_slot);
    if (!p || len <= 0) {
      usleep(2000);  // nothing pending: look again shortly
      continue;
    }
    // Entries of any other type are taken from the ring but not written.
    if (type != 1) continue;
    for (ssize_t off = 0; off < len;) {
      ssize_t w = write(g_fd, p + off, static_cast<size_t>(len - off));
      // A failed write drops the rest of this frame only; the loop goes on with the next one.
      if (w <= 0) break;
      off += w;
    }
  }
  return nullptr;
}
}  // namespace

void slave_dump_start(Qel_Mmnp_Object* o) {
  const char* path = getenv("QEL_DEBUG_DUMP");
  if (!path || !*path || !o || g_running) return;
  g_ring = qel_mmnp_video_ring(o);
  if (!g_ring) return;
  g_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_fd < 0) {
    perror("QEL_DEBUG_DUMP");
    return;
  }
  g_slot = qel_ring_buffer_claimthread(g_ring);
  if (g_slot == QEL_RING_NO_SLOT) {
    close(g_fd);
    g_fd = -1;
    return;
  }
  g_stop = false;
  if (pthread_create(&g_thread, nullptr, dump_reader, nullptr) != 0) {
    qel_ring_buffer_unregthread(g_ring, g_slot);
    close(g_fd);
    g_fd = -1;
    return;
  }
  g_running = true;
  printf("debug dump: published video frames go to %s\n", path);
}

void slave_dump_stop(void) {
  if (!g_running) return;
  g_stop = true;
  pthread_join(g_thread, nullptr);
  g_running = false;
  qel_ring_buffer_unregthread(g_ring, g_slot);
  close(g_fd);
  g_fd = -1;
}
