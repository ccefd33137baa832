// The writer thread (see writer_thread.h). The frame record points into the
// output buffer: the library copies the picture once, into its ring, before
// the put returns, and the buffer goes straight back to the video thread.
#include "encode_vga_h264/writer_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "encode_vga_h264/video_thread.h"
#include "libsrc/qel_mmnp.h"
#include "platform/dmai/buffer.h"

// Takes encoded pictures from the encoder, puts them to the publishing library and gives each
// buffer back for reuse. writerThrFxn opens the destination FIFO and calls writer_run, which lends
// the buffers, meets the start point and then polls for a new destination before it waits for the
// next picture. The same few buffers circle through two queues, so one that is not put back is
// lost to the encoder. The end of the stream and a failure share one clean-up.
static_assert(static_cast<int>(WRITER_HEADROOM) == static_cast<int>(IDRHEAD_LEN), "the headroom holds the stream header");

namespace {


// Sleeps in 20 steps of 50 ms, so that a quit is noticed within about 50 ms.
void idle_one_second() {
  for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
}

}  // namespace

bool WriterOutBuf::make(int size) {
  // One allocation holds headroom and picture: a size of 100000 takes 100102 bytes, and the
  // encoder's view starts at byte 102.
  mem = Buffer_create(size + WRITER_HEADROOM, &Buffer_Attrs_DEFAULT);
  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  // A reference buffer has no memory of its own; it is pointed into mem below, so mem must outlive
  // it.
  a.bAttrs.reference = TRUE;
  enc = Buffer_create(0, &a.bAttrs);
  if (!mem || !enc) return false;
  Buffer_setUserPtr(enc, Buffer_getUserPtr(mem) + WRITER_HEADROOM);
  Buffer_setSize(enc, size);
  return true;
}

void WriterOutBuf::release() {
  // The view goes before the memory it points into. Null handles are skipped, so a buffer that
  // make left half done can be released too.
  if (enc) Buffer_delete(enc);
  if (mem) Buffer_delete(mem);
  enc = mem = nullptr;
}

int writer_lend_buffers(WriterOutBuf (&bufs)[WRITER_NUM_OUT_BUFS], int outBufSize, Fifo_Handle toEncoder) {
  if (outBufSize <= 0) {
    QEL_ERR("envp->outBufSize<=0\n");
    return -1;
  }
  // All buffers are made before the first is lent, so an allocation failure leaves none with the
  // encoder. writer_run releases what was made.
  for (WriterOutBuf& b : bufs) {
    if (!b.make(outBufSize)) {
      printf("writer: output buffer size %d\n", outBufSize);
      QEL_ERR("Failed to allocate contiguous buffers\n");
      return -1;
    }
  }
  for (WriterOutBuf& b : bufs) {
    int r = Fifo_put(toEncoder, b.enc);
    if (r == Dmai_EFLUSH) return 1;
    if (r < 0) {
      QEL_ERR("Failed to send buffer to video thread\n");
      return -1;
    }
  }
  return 0;
}

int writer_put_picture(Qel_Mmnp_Object* hQmn, Buffer_Handle hOutBuf, const WriterStream& stream) {
  const int used = Buffer_getNumBytesUsed(hOutBuf);
  if (used == 0) {
    printf("Warning, writer received 0 byte encoded frame\n");
    return 0;
  }
  Qel_Mmnp_AvData av;
  memset(&av, 0, sizeof av);
  av.size = QEL_MMNP_AVDATA_SIZE;
  unsigned char* data = reinterpret_cast<unsigned char*>(Buffer_getUserPtr(hOutBuf));
  if (BufferGfx_getFrameType(hOutBuf) == IVIDEO_I_FRAME) {
    av.type = QEL_MMNP_FRAME_KEY;
    data -= WRITER_HEADROOM;
    memcpy(data, stream.header, WRITER_HEADROOM);
    av.data = data;
    av.len = used + WRITER_HEADROOM;
  } else {
    av.type = QEL_MMNP_FRAME_VIDEO;
    av.data = data;
    av.len = used;
  }
  // The picture's capture time (the capture driver's stamp, on the
  // monotonic clock like the audio frames'), carried to every packager;
  // the encoder's run time never enters it.
  const int64_t stamp = Buffer_getTimeStamp(hOutBuf);
  av.tv_sec = static_cast<uint32_t>(stamp / 1000000);
  av.tv_usec = static_cast<uint32_t>(stamp % 1000000);
  av.width = static_cast<uint16_t>(stream.width);
  av.height = static_cast<uint16_t>(stream.height);
  const int live = stream.liveFramerate ? stream.liveFramerate->load() : 0;
  av.framerate = live > 0 ? live : stream.framerate > 0 ? stream.framerate : 25;
  if (!stream.channelPut) return qel_mmnp_putdata_tolib(hQmn, &av);
  Qel_Mmnp_Channel chn;
  memset(&chn, 0, sizeof chn);
  chn.size = sizeof chn;
  chn.channel = stream.channel;
  return qel_mmnp_putdata_tolib2(hQmn, &av, &chn);
}

int writer_fifo_poll(int fd, dynamic_params* rec) {
  unsigned char buf[sizeof(dynamic_params)];
  ssize_t n;
  do n = read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  // Zero means that no writer has the FIFO open; a negative result is EAGAIN on an empty FIFO or
  // another read error, which counts as empty too.
  if (n <= 0) return WRITER_FIFO_EMPTY;
  if (n < static_cast<ssize_t>(sizeof buf)) {
    printf("Warning, short dynamic params record of %d bytes, dropped\n", static_cast<int>(n));
    return WRITER_FIFO_DROPPED;
  }
  dynamic_params d;
  memcpy(&d, buf, sizeof d);
  printf("dynamic_params.iframe = %d\n", d.iframe);
  // Tested before the address, so a record with port -1 may hold any text there.
  if (d.port == DYNAMIC_PARAMS_NO_PORT) return WRITER_FIFO_NO_CHANGE;
  in_addr addr;
  // inet_pton reads up to a terminator, so memchr first makes sure that the field holds one.
  const bool ipOk = memchr(d.ip, '\0', sizeof d.ip) != nullptr && inet_pton(AF_INET, d.ip, &addr) == 1;
  if (!ipOk || d.port < 0 || d.port > 65535) {
    long rest = fifo_drain(fd);
    printf("Warning, invalid udp destination (port %d), dropped with %ld bytes behind it\n", d.port, rest);
    return WRITER_FIFO_DROPPED;
  }
  *rec = d;
  return WRITER_FIFO_DEST;
}

void* writer_run(const WriterLoop& w) {
  void* status = THREAD_SUCCESS;
  WriterOutBuf bufs[WRITER_NUM_OUT_BUFS];
  Ptr ptr = nullptr;

  // Lending comes before the start point, so the free buffers are already queued when this thread
  // reaches it. A flushed queue is an orderly end, not a failure.
  switch (writer_lend_buffers(bufs, w.outBufSize, w.hOutFifo)) {
    case 0: break;
    case 1: goto done;
    default: goto fail;
  }

  Rendezvous_meet(w.hRendezvousInit);
  QEL_INFO("quit_flag = %d\n", gblGetQuit());

  while (!gblGetQuit()) {
    dynamic_params dest;
    // With video on this runs once per picture, so a new destination is set before the next
    // picture is put.
    const int polled = w.destFifo >= 0 ? writer_fifo_poll(w.destFifo, &dest) : WRITER_FIFO_EMPTY;
    if (polled == WRITER_FIFO_DEST) {
      printf("dynamic_params.ip = %s\n", dest.ip);
      printf("dynamic_params.port = %d\n", dest.port);
      Qel_Mmnp_UdpDest udp;
      memset(&udp, 0, sizeof udp);
      udp.size = sizeof udp;
      memcpy(udp.ip, dest.ip, sizeof udp.ip);
      udp.port = static_cast<uint16_t>(dest.port);
      if (qel_mmnp_setopt(w.hQmn, QEL_MMNP_OPT_UDPDEST, &udp, sizeof udp) != QEL_MMNP_RET_OK)
        QEL_ERR("Set udp dynamic params failed");
    }
    if (polled != WRITER_FIFO_EMPTY) fflush(stdout);

    if (!w.videoEnable) {
      idle_one_second();
      continue;
    }

    int r = Fifo_get(w.hInFifo, &ptr);
    if (r == Dmai_EFLUSH) break;
    if (r < 0) {
      QEL_ERR("Failed to get buffer from video thread\n");
      goto fail;
    }
    Buffer_Handle hOutBuf = static_cast<Buffer_Handle>(ptr);
    const int putlen = writer_put_picture(w.hQmn, hOutBuf, w.stream);
    if (putlen < 0) {
      QEL_ERR("put encoded data to mmnp failed, putlen=%d", putlen);
      goto fail;
    }
    if (Fifo_put(w.hOutFifo, hOutBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
  }
done:
  gblSetQuit();
  goto cleanup;

fail:
  status = THREAD_FAILURE;  // the end sets the quit flag
cleanup:
  slave_thread_end(status, {{w.hRendezvousInit, nullptr}, w.hPauseProcess, {w.hOutFifo, nullptr, nullptr},
                            w.hRendezvousCleanup, w.name});
  // Past the clean-up point the encoder no longer touches the buffers.
  for (WriterOutBuf& b : bufs) b.release();
  return status;
}

void* writerThrFxn(void* arg) {
  WriterEnv* envp = static_cast<WriterEnv*>(arg);
  UniqueFd fifo(open(qel_path(WRITER_FIFO_PATH).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) QEL_ERR("open %s failed\n", WRITER_FIFO_PATH);
  return writer_run(writer_loop(
      *envp,
      {idrhead, envp->imageWidth, envp->imageHeight, envp->videoFrameRate / 1000, envp->channelPut, 0, &live_framerate},
      fifo ? fifo.get() : -1, "writer"));
}
