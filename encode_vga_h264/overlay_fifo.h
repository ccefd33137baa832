// The overlay notices the supervisor writes to fifo_m2s_capture: 8-byte
// records, "qelh" and the type (256: reload the overlay). The capture thread
// polls it once a frame. Bytes that do not begin a record are dropped up to
// the next "qelh", so that stray bytes cost only themselves and the records
// after them are still read whole.
#pragma once

#define CAPTURE_FIFO_PATH "/dev/shm/fifo_m2s_capture"

// What one poll of fifo_m2s_capture gave.
enum {
  CAPTURE_FIFO_NONE = 0,    // nothing waiting, or a record to ignore
  CAPTURE_FIFO_RELOAD = 1,  // reload the overlay
  CAPTURE_FIFO_DROPPED = 2, // not a whole record of ours: dropped
};
// Takes at most one notice from the non-blocking descriptor fd: reads until
// it has a whole record that starts with the magic (dropping, with one
// "sync error" line, the bytes before it), or the FIFO is empty (a record
// cut short there is dropped: the supervisor writes each one whole).
int capture_fifo_poll(int fd);
