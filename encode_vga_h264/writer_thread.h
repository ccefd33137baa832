// The writer thread: hands every encoded video picture to the publishing
// library, with the stream header in front of each key frame, and passes new
// UDP destinations from fifo_m2s_dynamicset on to the library. Declared here:
// the reading of that FIFO.
#pragma once
#include "common/fifo_records.h"
#include "encode_vga_h264/slave.h"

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
