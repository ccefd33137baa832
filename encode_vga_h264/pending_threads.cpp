// Stand-ins for the pipeline threads that are not built yet: each meets the
// start and clean-up points like the real thread and waits for the quit flag.
#include <unistd.h>

#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/slave.h"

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
  Rendezvous_meet(e->hRendezvousStd);
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}

void* videoThrFxn(void* arg) {
  auto* e = static_cast<VideoEnv*>(arg);
  e->outBufSize = e->imageWidth * e->imageHeight / 2;
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}

void* writerThrFxn(void* arg) {
  auto* e = static_cast<WriterEnv*>(arg);
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}

void* audioThrFxn(void* arg) {
  auto* e = static_cast<AudioEnv*>(arg);
  return idle_thread(e->hRendezvousInit, e->hRendezvousCleanup);
}
