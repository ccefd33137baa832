// Frame ring: one writer packs each frame into a large data block and records
// it in a header slot; up to eight readers take the frames in order from their
// own positions and get pointers straight into the block. The writer never
// waits: a reader that falls behind is moved forward, dropping frames for it only.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "libsrc/qel_mmnp.h"
#include "libsrc/ts_mux.h"

enum {
  QEL_RING_READERS = 8,
  QEL_RING_SLOTS = 128,               // header slots per kind (video, audio)
  QEL_RING_TAIL = 0x4000,             // room past the limit
  QEL_RING_MIN_REQUEST = 0x1FFFF,     // requests up to this size get the default
  QEL_RING_DEFAULT_SIZE = 0x404000,
  QEL_RING_AUDIO_SIZE = 0x28000,      // RTSP audio rings
  QEL_RING_VIDEO_SKIP = 64,           // a video reader this far behind is moved forward
  QEL_RING_AUDIO_SKIP = QEL_RING_SLOTS,
  QEL_RING_NO_SLOT = 255,
};

struct Qel_Ring_FrameHeader {
  char magic[4];  // "qelh"
  unsigned char* data;
  int len;
  uint32_t reserved;
  uint32_t tv_sec;
  uint32_t tv_usec;
  unsigned char valid;
  uint32_t lap;  // the writer's lap of the block when the frame was written
};

// Bookkeeping of one kind of frame (video or audio). Counts are free running;
// writer count minus a reader's count is the number of frames pending for it.
struct Qel_Ring_Kind {
  uint32_t count;
  uint32_t reader_count[QEL_RING_READERS];
  int head;  // the writer's next header index (0 to 127)
  int reader_head[QEL_RING_READERS];
};

// Called by the writer after it has stored a frame, so that a reader waiting
// for frames can be woken instead of polling.
typedef void (*Qel_Ring_Notify)(void* arg);

struct Qel_Ring_Buffer {
  char magic[4];  // "qels"
  uint32_t magic2;
  unsigned char* block;
  unsigned char* start;
  unsigned char* limit;  // end - QEL_RING_TAIL
  unsigned char* end;
  size_t usable;
  unsigned char* wpos;
  uint32_t lap;  // times the write position has returned to the start
  // How far the writer may have written: its lap in the upper 32 bits, the
  // end of the span it is writing (offset from start) in the lower. Stored
  // before the packager writes; readers of held frames load it after a copy.
  uint64_t reach;
  Qel_Mmnp_PacketFxn packager;
  int mode;  // QEL_MMNP_PACK_* of the packager
  Qel_Ring_Kind video;
  Qel_Ring_Kind audio;
  Qel_Ring_FrameHeader headers[2 * QEL_RING_SLOTS];  // 0-127 video, 128-255 audio
  unsigned char reader_flag[QEL_RING_READERS];
  unsigned char lag[4];  // video lag, audio lag, 128 - video lag, 128 - audio lag
  unsigned char readers;
  pthread_mutex_t lock;  // the writer lock
  unsigned char scratch[24];  // the packager's, kept across calls
  QelTS_state ts;             // the muxer state of a TS ring
  Qel_Ring_Notify notify[QEL_RING_READERS];  // per reader slot, see qel_ring_buffer_set_notify
  void* notify_arg[QEL_RING_READERS];
  pthread_mutex_t notify_lock;  // guards notify and notify_arg
  // An eventfd the writer writes once after each frame it stores while a
  // reader watches it (-1 when it could not be made). Readers that sleep
  // watch it edge-triggered in their own epoll set, so one write wakes every
  // sleeping reader and nobody reads it.
  int frame_fd;
  int frame_watchers;  // under the writer lock
};

// Mode 3 c1, 256 the callback, 2 MPEG-TS, any other raw. A TS ring's
// programme lists the audio stream only when `audio` is set.
Qel_Ring_Buffer* qel_ring_buffer_send_init(unsigned size, int mode, Qel_Mmnp_PacketFxn callback,
                                           bool audio = true);
int qel_ring_buffer_close(Qel_Ring_Buffer* ring);

// The packed length stored, -3 (invalid frame, too large, packager failure)
// or -2 (type outside 0 to 511).
int qel_ring_buffer_putdata(Qel_Ring_Buffer* ring, const Qel_Mmnp_AvData* avdata);

// The highest unregistered reader slot, or 255.
int qel_ring_buffer_getthreadid(Qel_Ring_Buffer* ring);
// Finds the highest free reader slot and registers it in one step; 255 when
// none is free. Clients that start concurrently use this.
int qel_ring_buffer_claimthread(Qel_Ring_Buffer* ring);
int qel_ring_buffer_regthread(Qel_Ring_Buffer* ring, int slot);
int qel_ring_buffer_unregthread(Qel_Ring_Buffer* ring, int slot);

// The reader's next frame (audio first), valid until the reader's next call,
// or null. type is 1 (video) or 256 (audio), -1 when nothing is pending.
unsigned char* qel_ring_buffer_send_addr(Qel_Ring_Buffer* ring, int* len, int* type,
                                         uint32_t* tv_sec, uint32_t* tv_usec, int slot);
int qel_ring_buffer_send_status(Qel_Ring_Buffer* ring);

// A frame taken by a reader that copies it out piece by piece before a
// blocking send. The writer never waits for a reader, so it can come round to
// a frame while a send of it is blocked; the copy tells the reader when that
// has happened, so that it never sends overwritten bytes.
enum { QEL_RING_PIECE = 6016 };  // the most one copy takes: 32 TS packets
struct Qel_Ring_Held {
  const unsigned char* data;
  int len;
  int type;  // 1 video, 256 audio
  uint32_t tv_sec;
  uint32_t tv_usec;
  uint32_t lap;  // the writer's lap when the frame was written
};

// Takes the reader's next frame as qel_ring_buffer_send_addr does: 1 when one
// was taken, 0 when none is pending (held->type is then -1) or on invalid
// arguments.
int qel_ring_buffer_send_held(Qel_Ring_Buffer* ring, Qel_Ring_Held* held, int slot);
// Copies up to QEL_RING_PIECE bytes of the held frame from offset off into
// dst and then checks that the writer has not reached the frame since it was
// handed out. Gives the number of bytes copied (0 at the frame's end), or -1
// when the frame was overtaken: the copy is then worthless and the reader
// abandons the frame at this piece boundary.
int qel_ring_buffer_copy_held(const Qel_Ring_Buffer* ring, const Qel_Ring_Held* held, int off,
                              unsigned char* dst);

// The one race the ring has by design: a reader's copy of a frame may meet
// the writer coming round to that frame, and the check after the copy (above)
// throws such a copy away. ThreadSanitizer cannot see that check, so within
// the scope of this guard the thread's reads are not recorded by it; in other
// builds it does nothing. Only for copies that are checked (or counted as
// damaged) afterwards.
#if defined(__SANITIZE_THREAD__)
#define QEL_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_RING_TSAN 1
#endif
#endif
#ifdef QEL_RING_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
class QelRingCheckedReads {
 public:
  QelRingCheckedReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~QelRingCheckedReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
  QelRingCheckedReads(const QelRingCheckedReads&) = delete;
  QelRingCheckedReads& operator=(const QelRingCheckedReads&) = delete;
};
#else
class QelRingCheckedReads {
 public:
  QelRingCheckedReads() {}  // user-provided: a guard is not an unused variable
  QelRingCheckedReads(const QelRingCheckedReads&) = delete;
  QelRingCheckedReads& operator=(const QelRingCheckedReads&) = delete;
};
#endif

// Sets (or with a null fn clears) the function the writer calls after each
// frame it stores while `slot` is registered. The writer calls it under its
// notify lock (after the writer lock is released, so that a woken reader
// does not wait for the writer), so once a call that clears it has returned,
// fn is not running
// and will not run again with the old arg; unregistering the slot clears it
// too. fn must be quick and must not call into the ring. 0, or -1 for a null
// ring or a slot outside 0 to 7.
int qel_ring_buffer_set_notify(Qel_Ring_Buffer* ring, int slot, Qel_Ring_Notify fn, void* arg);

// Starts (watch true) or ends watching the ring's frame signal; gives the
// signal's eventfd, or -1 when the ring has none (the reader then polls).
// While one reader watches, the writer writes it once after every frame.
int qel_ring_buffer_frame_signal(Qel_Ring_Buffer* ring, bool watch);
