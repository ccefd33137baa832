// The writer's record as the encoder's main fills it, for the video test
// rigs that run the real video and writer threads together.
#pragma once
#include "encode_vga_h264/writer_thread.h"

inline void fill_rig_writer_env(WriterEnv* w, Rendezvous_Handle init, Rendezvous_Handle cleanup, Pause_Handle pause,
                                Fifo_Handle toVideo, Fifo_Handle fromVideo, const VideoEnv& video,
                                Qel_Mmnp_Object* qmn) {
  w->hRendezvousInit = init;
  w->hRendezvousCleanup = cleanup;
  w->hPauseProcess = pause;
  w->hOutFifo = toVideo;
  w->hInFifo = fromVideo;
  w->videoEnable = 1;
  w->outBufSize = video.outBufSize;
  w->imageWidth = video.imageWidth;
  w->imageHeight = video.imageHeight;
  w->hQmn = qmn;
  w->videoFrameRate = video.videoFrameRate;
}
