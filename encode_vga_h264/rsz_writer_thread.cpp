// The sub-stream writer (see rsz_writer_thread.h): the main writer's loop
// with the sub-stream's header, size and rate, and no destination FIFO.
#include "encode_vga_h264/rsz_writer_thread.h"

#include "encode_vga_h264/resize_thread.h"
#include "encode_vga_h264/writer_thread.h"

void* rsz_writerThrFxn(void* arg) {
  RszWriterEnv* envp = static_cast<RszWriterEnv*>(arg);
  // The sub-stream's size and rate are set before its encoder publishes
  // outBufSize, which its writer needs to start.
  return writer_run(writer_loop(
      *envp, {rsz_idrhead, resizewidth, resizeheight, resizefps, envp->channelPut, RSZ_CHANNEL}, -1,
      "sub-stream writer"));
}
