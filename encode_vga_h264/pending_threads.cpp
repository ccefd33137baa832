// Stand-ins for the pipeline threads that are not built yet: each meets the
// start and clean-up points like the real thread and waits for the quit flag;
// the capture stand-in also feeds the video thread blank pictures.
#include <unistd.h>

#include <cstring>

#include "common/mono_clock.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/video_thread.h"
#include "platform/dmai/buffer.h"

namespace {
void idle_until_quit() {
  while (!gblGetQuit()) usleep(20000);
}
void* idle_thread(Rendezvous_Handle init, Rendezvous_Handle cleanup) {
  Rendezvous_meet(init);
  idle_until_quit();
  Rendezvous_meet(cleanup);
  return THREAD_SUCCESS;
}
}  // namespace

void* dynamicThrFxn(void* arg) {
  auto* e = static_cast<DynamicEnv*>(arg);
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}

// Lends two blank pictures of the capture size to the video thread and gives
// each one back at the frame period, so that the encoder runs.
void* captureThrFxn(void* arg) {
  auto* e = static_cast<CaptureEnv*>(arg);
  Int32 w = 1024, h = 768;
  if (VideoStd_getResolution(static_cast<VideoStd_Type>(e->videoStd), &w, &h) < 0) {
    w = 1280;
    h = 720;
  }
  if (e->imageWidth <= 0 || e->imageHeight <= 0) {
    e->imageWidth = w;
    e->imageHeight = h;
  }
  destval.store(e->videoFrameRate > 0 ? 1000000000LL / e->videoFrameRate : 40000);
  Rendezvous_meet(e->hRendezvousStd);

  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.colorSpace = ColorSpace_YUV420PSEMI;
  a.dim = {0, 0, e->imageWidth, e->imageHeight, e->imageWidth};
  const Int32 luma = e->imageWidth * e->imageHeight;
  Buffer_Handle pics[2] = {};
  for (Buffer_Handle& b : pics) {
    b = Buffer_create(luma * 3 / 2, &a.bAttrs);
    if (!b) continue;
    memset(Buffer_getUserPtr(b), 16, luma);
    memset(Buffer_getUserPtr(b) + luma, 128, luma / 2);
    Fifo_put(e->hOutFifo, b);
  }
  Rendezvous_meet(e->hRendezvousInit);
  int64_t next = qel_mono_us();
  while (!gblGetQuit()) {
    Ptr p = nullptr;
    int r = Fifo_getTimeout(e->hInFifo, &p, 100);
    if (r == Dmai_EFLUSH) break;
    if (r != Dmai_EOK) continue;
    next += destval.load();
    int64_t wait = next - qel_mono_us();
    if (wait > 0) usleep(static_cast<useconds_t>(wait));
    else next = qel_mono_us();
    Fifo_put(e->hOutFifo, p);
  }
  Fifo_flush(e->hOutFifo);
  Rendezvous_meet(e->hRendezvousCleanup);
  for (Buffer_Handle b : pics)
    if (b) Buffer_delete(b);
  return THREAD_SUCCESS;
}
