// The sub-stream writer (see rsz_writer_thread.h): the main writer's buffer
// lending and put, with the sub-stream's header, size and rate.
#include "encode_vga_h264/rsz_writer_thread.h"

#include <unistd.h>

#include <cstdio>

#include "common/err_line.h"
#include "encode_vga_h264/resize_thread.h"
#include "encode_vga_h264/writer_thread.h"
#include "platform/dmai/buffer.h"

namespace {
void idle_one_second() {
  for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
}
}  // namespace

void* rsz_writerThrFxn(void* arg) {
  RszWriterEnv* envp = static_cast<RszWriterEnv*>(arg);
  void* status = THREAD_SUCCESS;
  WriterOutBuf bufs[WRITER_NUM_OUT_BUFS];
  Ptr ptr = nullptr;

  switch (writer_lend_buffers(bufs, envp->outBufSize, envp->hOutFifo)) {
    case 0: break;
    case 1: goto done;
    default: goto fail;
  }
  Rendezvous_meet(envp->hRendezvousInit);
  QEL_INFO("quit_flag = %d\n", gblGetQuit());

  while (!gblGetQuit()) {
    if (!envp->videoEnable) {
      idle_one_second();
      continue;
    }
    int r = Fifo_get(envp->hInFifo, &ptr);
    if (r == Dmai_EFLUSH) break;
    if (r < 0) {
      QEL_ERR("Failed to get buffer from video thread\n");
      goto fail;
    }
    Buffer_Handle hOutBuf = static_cast<Buffer_Handle>(ptr);
    // The sub-stream's own size and rate describe its pictures.
    const WriterStream stream{rsz_idrhead, resizewidth, resizeheight, resizefps, envp->channelPut, RSZ_CHANNEL};
    const int putlen = writer_put_picture(envp->hQmn, hOutBuf, stream);
    if (putlen < 0) {
      QEL_ERR("put encoded data to mmnp failed, putlen=%d", putlen);
      goto fail;
    }
    if (Fifo_put(envp->hOutFifo, hOutBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
  }
done:
  gblSetQuit();
  goto cleanup;

fail:
  status = THREAD_FAILURE;
  gblSetQuit();
cleanup:
  QEL_INFO("sub-stream writer thread cleaning up\n");
  fflush(stdout);
  Rendezvous_force(envp->hRendezvousInit);
  Pause_off(envp->hPauseProcess);
  Fifo_flush(envp->hOutFifo);
  Rendezvous_meet(envp->hRendezvousCleanup);
  // Past the clean-up point the encoder no longer touches the buffers.
  for (WriterOutBuf& b : bufs) b.release();
  return status;
}
