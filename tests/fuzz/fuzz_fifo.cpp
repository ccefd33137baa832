// The FIFO record framing of the encoder's three supervisor FIFOs: the
// bytes go into a pipe as the supervisor's writes would, and the reader of
// the FIFO the first byte picks (video, capture, destination) polls it until
// it is empty, as its thread does once per frame. Input: the FIFO, then
// the supervisor's writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/fifo_records.h"
#include "encode_vga_h264/capture_thread.h"
#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  // Then the writes, as [length][bytes], each written on its own.
  for (size_t at = 1; at < size;) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    if (n > 0 && write(p[1], data + at, n) < 0) break;
    at += n;
  }
  close(p[1]);
  // Each poll takes at least one byte until the pipe is empty.
  for (size_t polls = 0; polls <= size; polls++) {
    int r;
    switch (data[0] % 3) {
      case 0: {
        DynamicParam param;
        r = video_fifo_poll(p[0], &param);
        if (r == VIDEO_FIFO_EMPTY) polls = size;
        break;
      }
      case 1:
        r = capture_fifo_poll(p[0]);
        break;
      default: {
        dynamic_params rec;
        r = writer_fifo_poll(p[0], &rec);
        if (r == WRITER_FIFO_EMPTY) polls = size;
        break;
      }
    }
    (void)r;
  }
  close(p[0]);
  return 0;
}
