// The writer thread: hands every encoded video picture to the publishing
// library, with the stream header in front of each key frame, and passes new
// UDP destinations from fifo_m2s_dynamicset on to the library. Declared here:
// the reading of that FIFO.
#pragma once
#include <atomic>

#include "common/fifo_records.h"
#include "encode_vga_h264/slave.h"
#include "platform/dmai/buffer.h"

#define WRITER_FIFO_PATH "/dev/shm/fifo_m2s_dynamicset"

// Bytes in front of every output buffer that belong to the writer: room for
// a copy of the stream header (idrhead).
enum { WRITER_HEADROOM = 102 };

// What one poll of fifo_m2s_dynamicset gave.
enum {
  WRITER_FIFO_EMPTY = 0,      // nothing waiting
  WRITER_FIFO_DEST = 1,       // a valid new destination, in *rec
  WRITER_FIFO_NO_CHANGE = 2,  // a whole record with port -1
  WRITER_FIFO_DROPPED = 3,    // a short or invalid record: reported and dropped
};
// Reads at most one 24-byte record from the non-blocking descriptor fd. A
// destination counts when its address text ends within its 16 bytes and is
// a dotted IPv4 address and its port is 0 to 65535. A record that does not
// count is dropped with a warning, together with whatever is queued behind
// it, so that the next write starts on a record boundary again.
int writer_fifo_poll(int fd, dynamic_params* rec);

// One output buffer: an allocation with the headroom in front, and the
// buffer the encoder sees, which begins behind the headroom. A graphics
// buffer, so that it carries the picture type of what it holds.
struct WriterOutBuf {
  Buffer_Handle mem = nullptr;
  Buffer_Handle enc = nullptr;
  bool make(int size);
  void release();
};
enum { WRITER_NUM_OUT_BUFS = 2 };
// Allocates the writer's output buffers of outBufSize and lends them to the
// encoder through toEncoder: 0, 1 when the queue was flushed, -1 on a
// failure (its line printed).
int writer_lend_buffers(WriterOutBuf (&bufs)[WRITER_NUM_OUT_BUFS], int outBufSize, Fifo_Handle toEncoder);

// How a writer describes its pictures to the library.
struct WriterStream {
  const unsigned char* header;  // the stream header put in front of key frames
  int width, height;
  int framerate;                // frames/s; 25 when not above 0
  int channelPut;               // 1: put to channel `channel`, sub-channel 0
  int channel;
  // The rate a live change has set, when above 0 in place of framerate
  // (none: the stream has no live changes).
  const std::atomic<int>* liveFramerate = nullptr;
};
// Describes the encoded picture in hOutBuf (its type and capture time travel
// with it) and hands it to the library. The put's result (bytes stored or a
// negative code); 0 for a buffer without bytes, which is reported and skipped.
int writer_put_picture(Qel_Mmnp_Object* hQmn, Buffer_Handle hOutBuf, const WriterStream& stream);

// One writer's work: lend the buffers, meet the start point, then, picture by
// picture, apply a new UDP destination from destFifo (when open), put the
// encoded picture and give the buffer back; end like every thread.
struct WriterLoop {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hOutFifo;  // to the encoder (free output buffers)
  Fifo_Handle hInFifo;   // from it (encoded buffers)
  int videoEnable;
  int outBufSize;
  Qel_Mmnp_Object* hQmn;
  WriterStream stream;
  int destFifo;          // fifo_m2s_dynamicset, or -1
  const char* name;      // for the clean-up line
};
void* writer_run(const WriterLoop& w);

// The loop's record from a writer thread's own record (the main and the
// sub-stream writer's records name these fields alike).
template <class Env>
WriterLoop writer_loop(const Env& e, const WriterStream& stream, int destFifo, const char* name) {
  return {e.hRendezvousInit, e.hRendezvousCleanup, e.hPauseProcess, e.hOutFifo, e.hInFifo, e.videoEnable,
          e.outBufSize,      e.hQmn,               stream,          destFifo,    name};
}
