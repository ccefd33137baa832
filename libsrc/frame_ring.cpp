#include "common/scoped_lock.h"
#include "libsrc/frame_ring.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libsrc/frame_pack.h"
#include "libsrc/qmn_log.h"

namespace {

// The fences of the reach (publish_reach, qel_ring_buffer_copy_held).
// ThreadSanitizer does not model thread fences (and gcc refuses them there);
// its builds keep the compiler barrier, which on x86 orders these accesses
// all the same, and the reads the fences order are not recorded there
// (QelRingCheckedReads).
#ifdef QEL_RING_TSAN
#define QEL_RING_FENCE(order) __atomic_signal_fence(order)
#else
#define QEL_RING_FENCE(order) __atomic_thread_fence(order)
#endif

inline int pending(const Qel_Ring_Kind& k, int slot) {
  return static_cast<int32_t>(k.count - k.reader_count[slot]);
}

inline void advance(Qel_Ring_Kind& k, int slot) {
  k.reader_count[slot]++;
  k.reader_head[slot] = (k.reader_head[slot] + 1) % QEL_RING_SLOTS;
}

inline void move_to_writer(Qel_Ring_Kind& k, int slot) {
  k.reader_count[slot] = k.count;
  k.reader_head[slot] = k.head;
}

// Announces, before the packager writes, how far the writer is about to
// write. The release fence orders the store before the writes of the frame,
// so a reader whose copy saw any of them sees this value after it.
void publish_reach(Qel_Ring_Buffer* r, const unsigned char* span_end) {
  const uint64_t v = static_cast<uint64_t>(r->lap) << 32 | static_cast<uint64_t>(span_end - r->start);
  __atomic_store_n(&r->reach, v, __ATOMIC_RELAXED);
  QEL_RING_FENCE(__ATOMIC_RELEASE);
}

void ring_reset(Qel_Ring_Buffer* r) {
  r->wpos = r->start;
  // Laps keep counting across a reset: a frame handed out before it then
  // counts as overtaken by the frames written after it.
  r->lap += 2;
  publish_reach(r, r->start);
  r->video = Qel_Ring_Kind{};
  r->audio = Qel_Ring_Kind{};
  memset(r->headers, 0, sizeof r->headers);
  printf("[sender]ring buffer reset!");
  fflush(stdout);
}

void recount(Qel_Ring_Buffer* r) {
  int n = 0;
  for (int i = 0; i < QEL_RING_READERS; i++) n += r->reader_flag[i] != 0;
  r->readers = static_cast<unsigned char>(n);
}

// The registered reader with the most frames of this kind pending (lowest
// slot on ties), or -1. Lags are count differences, so they survive the wrap.
int slowest(const Qel_Ring_Buffer* r, const Qel_Ring_Kind& k) {
  int best = -1;
  int best_lag = 0;
  for (int i = 0; i < QEL_RING_READERS; i++) {
    if (!r->reader_flag[i]) continue;
    int lag = pending(k, i);
    if (best < 0 || lag > best_lag) {
      best = i;
      best_lag = lag;
    }
  }
  return best;
}

void skip_slow_readers(Qel_Ring_Buffer* r, Qel_Ring_Kind& k, int limit) {
  k.head = static_cast<int>(k.count % QEL_RING_SLOTS);
  for (;;) {
    int s = slowest(r, k);
    if (s < 0) return;
    int lag = pending(k, s);
    if (lag < limit) return;
    printf("<mmnp>ringbuffer: in putdata(), thread[%d] send too slow, frame_dropped_num=%d\n", s, lag);
    move_to_writer(k, s);
  }
}

// A frame is in the writer's way when it was written two or more laps of the
// block ago, or one lap ago below the end of the span about to be written.
// In the order a reader takes its frames these form a prefix, so dropping
// from the oldest keeps every frame still handed out intact.
inline bool in_the_way(const Qel_Ring_Buffer* r, const Qel_Ring_FrameHeader& h, const unsigned char* span_end) {
  if (!h.data) return false;
  const uint32_t age = r->lap - h.lap;
  return age >= 2 || (age == 1 && h.data < span_end);
}

// Moves every reader past its pending frames that the write up to span_end
// could overwrite, so that no reader is handed overwritten bytes.
void protect_span(Qel_Ring_Buffer* r, const unsigned char* span_end) {
  for (int s = 0; s < QEL_RING_READERS; s++) {
    if (!r->reader_flag[s]) continue;
    int dropped = 0;
    for (;;) {
      if (pending(r->audio, s) > 0 && in_the_way(r, r->headers[QEL_RING_SLOTS + r->audio.reader_head[s]], span_end)) {
        advance(r->audio, s);
      } else if (pending(r->video, s) > 0 && in_the_way(r, r->headers[r->video.reader_head[s]], span_end)) {
        advance(r->video, s);
      } else {
        break;
      }
      dropped++;
    }
    if (dropped)
      printf("<mmnp>ringbuffer: in putdata(), thread[%d] send too slow, frame_dropped_num=%d\n", s, dropped);
  }
}

}  // namespace

Qel_Ring_Buffer* qel_ring_buffer_send_init(unsigned size, int mode, Qel_Mmnp_PacketFxn callback, bool audio) {
  Qel_Ring_Buffer* r = static_cast<Qel_Ring_Buffer*>(calloc(1, sizeof(Qel_Ring_Buffer)));
  if (!r) {
    QMN_ERR("alloc memery for pbuffer handle failed");
    return nullptr;
  }
  const size_t bytes = size <= QEL_RING_MIN_REQUEST ? static_cast<size_t>(QEL_RING_DEFAULT_SIZE) : size;
  r->block = static_cast<unsigned char*>(calloc(1, bytes));
  if (!r->block) {
    QMN_ERR("alloc memery for data addr in ringbuffer failed");
    free(r);
    return nullptr;
  }
  memcpy(r->magic, "qels", 4);
  r->magic2 = 0x1E3C5A96;
  r->start = r->block;
  r->end = r->start + bytes;
  r->limit = r->end - QEL_RING_TAIL;
  r->usable = static_cast<size_t>(r->limit - r->start);
  r->wpos = r->start;
  const QelPackMode& m = qel_pack_mode(mode);
  r->mode = m.mode;
  r->packager = m.packager ? m.packager : callback;
  if (m.mode == QEL_MMNP_PACK_TS) {
    qelts_config cfg;
    qel_pack_ts_config(&cfg, audio);
    qelts_params p{};
    p.size = sizeof p;
    p.config = &cfg;
    if (QelTS_init(&r->ts, &p) <= 0) {
      free(r->block);
      free(r);
      return nullptr;
    }
    qel_pack_ts_bind(r->scratch, &r->ts);
  }
  if (pthread_mutex_init(&r->lock, nullptr) != 0) {
    QMN_ERR("init putdata mutex error");
    free(r->block);
    free(r);
    return nullptr;
  }
  if (pthread_mutex_init(&r->notify_lock, nullptr) != 0) {
    QMN_ERR("init putdata mutex error");
    pthread_mutex_destroy(&r->lock);
    free(r->block);
    free(r);
    return nullptr;
  }
  r->frame_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without it readers poll
  return r;
}

int qel_ring_buffer_close(Qel_Ring_Buffer* r) {
  if (!r) return 0;
  if (r->frame_fd >= 0) close(r->frame_fd);
  pthread_mutex_destroy(&r->notify_lock);
  pthread_mutex_destroy(&r->lock);
  free(r->block);
  free(r);
  return 1;
}

namespace {

// Writes the frame signal. Its count is never read; only a full count
// (after 2^64 - 2 frames) refuses a write, and is then taken first.
void signal_frame(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) == sizeof one) return;
  uint64_t n;
  ssize_t r = read(fd, &n, sizeof n);
  r = write(fd, &one, sizeof one);
  (void)r;
}

// Stores one frame under the writer lock; the packed length or -3.
// *signal tells whether a reader watches the frame signal.
int store_frame(Qel_Ring_Buffer* r, const Qel_Mmnp_AvData* av, size_t need, bool video, bool* signal) {
  ScopedLock lock(&r->lock);
  *signal = r->frame_watchers > 0;
  if (video)
    skip_slow_readers(r, r->video, QEL_RING_VIDEO_SKIP);
  else
    skip_slow_readers(r, r->audio, QEL_RING_AUDIO_SKIP);
  if (r->wpos + need > r->end) {
    r->wpos = r->start;
    r->lap++;
  }
  protect_span(r, r->wpos + need);
  publish_reach(r, r->wpos + need);

  Qel_Ring_Kind& k = video ? r->video : r->audio;
  Qel_Ring_FrameHeader& h = r->headers[(video ? 0 : QEL_RING_SLOTS) + k.head];
  const int packed = r->packager(r->wpos, av, r->scratch);
  if (packed <= 0) return -3;
  memset(&h, 0, sizeof h);
  memcpy(h.magic, "qelh", 4);
  h.data = r->wpos;
  h.len = packed;
  h.valid = 1;
  h.tv_sec = av->tv_sec;
  h.tv_usec = av->tv_usec;
  h.lap = r->lap;
  r->wpos += packed;
  if (r->wpos >= r->limit) {
    r->wpos = r->start + (r->wpos - r->limit);
    r->lap++;
  }
  k.count++;
  k.head = (k.head + 1) % QEL_RING_SLOTS;
  return packed;
}

}  // namespace

int qel_ring_buffer_putdata(Qel_Ring_Buffer* r, const Qel_Mmnp_AvData* av) {
  if (!r || !av || av->len <= 0 || !av->data || !r->packager) {
    QMN_WARN("pbuffer=%p, avdata=%p, data=%p, datalen=%d, packet_callback=%p\n", static_cast<void*>(r),
             static_cast<const void*>(av), av ? static_cast<void*>(av->data) : nullptr, av ? av->len : 0,
             r ? reinterpret_cast<void*>(r->packager) : nullptr);
    return -3;
  }
  if (av->type < 0 || av->type > 511) return -2;
  const bool video = av->type <= 255;
  // The most the packager can write; a frame that could pass the end of the
  // block even from its start is refused.
  const size_t len = static_cast<size_t>(av->len);
  size_t need = qel_pack_max_output(r->mode, len);
  if (need < len + len / 4) need = len + len / 4;
  if (need > static_cast<size_t>(r->end - r->start)) {
    QMN_WARN("frame of %d bytes does not fit a ring of %zu bytes\n", av->len,
             static_cast<size_t>(r->end - r->start));
    return -3;
  }

  bool signal = false;
  const int packed = store_frame(r, av, need, video, &signal);
  if (packed > 0) {
    // The wakes go out after the writer lock is released: a woken reader's
    // first step is to take that lock. One write of the frame signal wakes
    // every sleeping reader.
    if (signal) signal_frame(r->frame_fd);
    ScopedLock lock(&r->notify_lock);
    for (int s = 0; s < QEL_RING_READERS; s++)
      if (r->notify[s]) r->notify[s](r->notify_arg[s]);
  }
  return packed;
}

int qel_ring_buffer_getthreadid(Qel_Ring_Buffer* r) {
  if (!r) return QEL_RING_NO_SLOT;
  ScopedLock lock(&r->lock);
  int id = QEL_RING_NO_SLOT;
  for (int i = 0; i < QEL_RING_READERS; i++)
    if (!r->reader_flag[i]) id = i;
  return id;
}

namespace {

void register_slot(Qel_Ring_Buffer* r, int slot) {
  if (r->readers == 0) {
    ring_reset(r);
  } else {
    move_to_writer(r->video, slot);
    move_to_writer(r->audio, slot);
  }
  r->reader_flag[slot] = 1;
  recount(r);
}

}  // namespace

int qel_ring_buffer_claimthread(Qel_Ring_Buffer* r) {
  if (!r) return QEL_RING_NO_SLOT;
  ScopedLock lock(&r->lock);
  int id = QEL_RING_NO_SLOT;
  for (int i = 0; i < QEL_RING_READERS; i++)
    if (!r->reader_flag[i]) id = i;
  if (id != QEL_RING_NO_SLOT) register_slot(r, id);
  return id;
}

int qel_ring_buffer_regthread(Qel_Ring_Buffer* r, int slot) {
  if (!r || slot < 0 || slot >= QEL_RING_READERS) return -1;
  ScopedLock lock(&r->lock);
  register_slot(r, slot);
  return 0;
}

int qel_ring_buffer_unregthread(Qel_Ring_Buffer* r, int slot) {
  if (!r || slot < 0 || slot >= QEL_RING_READERS) return -1;
  {
    ScopedLock wake(&r->notify_lock);
    r->notify[slot] = nullptr;
    r->notify_arg[slot] = nullptr;
  }
  ScopedLock lock(&r->lock);
  r->reader_flag[slot] = 0;
  r->video.reader_count[slot] = 0;
  r->video.reader_head[slot] = 0;
  r->audio.reader_count[slot] = 0;
  r->audio.reader_head[slot] = 0;
  recount(r);
  return 0;
}

namespace {

// The slot's next header (audio first), advanced past under the writer lock;
// null when nothing is pending (kind -1) or the header is damaged (the ring
// is then reset).
const Qel_Ring_FrameHeader* take_next(Qel_Ring_Buffer* r, int slot, int* kind) {
  Qel_Ring_FrameHeader* h;
  if (pending(r->audio, slot) > 0) {
    h = &r->headers[QEL_RING_SLOTS + r->audio.reader_head[slot]];
    advance(r->audio, slot);
    *kind = 256;
  } else if (pending(r->video, slot) > 0) {
    h = &r->headers[r->video.reader_head[slot]];
    advance(r->video, slot);
    *kind = 1;
  } else {
    *kind = -1;
    return nullptr;
  }
  if (memcmp(h->magic, "qelh", 4) != 0) {
    ring_reset(r);
    return nullptr;
  }
  return h;
}

}  // namespace

unsigned char* qel_ring_buffer_send_addr(Qel_Ring_Buffer* r, int* len, int* type, uint32_t* tv_sec,
                                         uint32_t* tv_usec, int slot) {
  if (!r || !len || slot < 0 || slot >= QEL_RING_READERS) {
    QMN_DEBUG("qel_ring_buffer_send_addr:invalid params, pbuffer=0x%p, len=0x%p, threadid=%d\n",
              static_cast<void*>(r), static_cast<void*>(len), slot);
    return nullptr;
  }
  ScopedLock lock(&r->lock);
  *len = 0;
  int kind;
  const Qel_Ring_FrameHeader* h = take_next(r, slot, &kind);
  if (!h) {
    if (type && kind == -1) *type = -1;
    return nullptr;
  }
  *len = h->len;
  if (tv_sec) *tv_sec = h->tv_sec;
  if (tv_usec) *tv_usec = h->tv_usec;
  if (type) *type = kind;
  return h->data;
}

int qel_ring_buffer_send_held(Qel_Ring_Buffer* r, Qel_Ring_Held* held, int slot) {
  if (!held) return 0;
  *held = Qel_Ring_Held{};
  held->type = -1;
  if (!r || slot < 0 || slot >= QEL_RING_READERS) return 0;
  ScopedLock lock(&r->lock);
  int kind;
  const Qel_Ring_FrameHeader* h = take_next(r, slot, &kind);
  if (!h) return 0;
  held->data = h->data;
  held->len = h->len;
  held->type = kind;
  held->tv_sec = h->tv_sec;
  held->tv_usec = h->tv_usec;
  held->lap = h->lap;
  return 1;
}

int qel_ring_buffer_copy_held(const Qel_Ring_Buffer* r, const Qel_Ring_Held* held, int off, unsigned char* dst) {
  if (!r || !held || !held->data || off < 0 || off >= held->len) return 0;
  const int n = held->len - off < QEL_RING_PIECE ? held->len - off : QEL_RING_PIECE;
  {
    QelRingCheckedReads checked;
    memcpy(dst, held->data + off, static_cast<size_t>(n));
  }
  // Loads of the copy above may not move past the load of the reach.
  QEL_RING_FENCE(__ATOMIC_ACQUIRE);
  const uint64_t reach = __atomic_load_n(&r->reach, __ATOMIC_RELAXED);
  const uint32_t laps = static_cast<uint32_t>(reach >> 32) - held->lap;
  const uint64_t reach_end = reach & 0xFFFFFFFFu;
  // Within the frame's own lap the writer only writes past the frame; in the
  // next it writes upwards from the start and has reached the frame once its
  // span ends above the frame's first byte.
  if (laps == 0 || (laps == 1 && reach_end <= static_cast<uint64_t>(held->data - r->start))) return n;
  return -1;
}

int qel_ring_buffer_frame_signal(Qel_Ring_Buffer* r, bool watch) {
  if (!r || r->frame_fd < 0) return -1;
  // Under the writer lock: a put either sees the new watcher and signals,
  // or stored its frame before the watcher's first look.
  ScopedLock lock(&r->lock);
  if (watch)
    r->frame_watchers++;
  else if (r->frame_watchers > 0)
    r->frame_watchers--;
  return r->frame_fd;
}

int qel_ring_buffer_set_notify(Qel_Ring_Buffer* r, int slot, Qel_Ring_Notify fn, void* arg) {
  if (!r || slot < 0 || slot >= QEL_RING_READERS) return -1;
  ScopedLock lock(&r->notify_lock);
  r->notify[slot] = fn;
  r->notify_arg[slot] = fn ? arg : nullptr;
  return 0;
}

int qel_ring_buffer_send_status(Qel_Ring_Buffer* r) {
  if (!r) return -1;
  ScopedLock lock(&r->lock);
  int sv = slowest(r, r->video);
  int sa = slowest(r, r->audio);
  int vl = sv < 0 ? 0 : pending(r->video, sv);
  int al = sa < 0 ? 0 : pending(r->audio, sa);
  r->lag[0] = static_cast<unsigned char>(vl);
  r->lag[1] = static_cast<unsigned char>(al);
  r->lag[2] = static_cast<unsigned char>(128 - vl);
  r->lag[3] = static_cast<unsigned char>(128 - al);
  return 0;
}
