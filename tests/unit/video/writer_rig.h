// Pieces that the video test rigs share, which run the real video, writer
// and sub-stream threads together the way the encoder's main does.
#pragma once
#include <cstddef>

#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"

// The meeting points, pause gate and queues main makes for its threads;
// deleted with the rig.
template <size_t Fifos>
class RigGates {
 protected:
  explicit RigGates(int parties) {
    init_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
    cleanup_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
    pause_ = Pause_create(&Pause_Attrs_DEFAULT);
    for (Fifo_Handle& f : fifos_) f = Fifo_create(&Fifo_Attrs_DEFAULT);
  }
  ~RigGates() {
    for (Fifo_Handle f : fifos_) Fifo_delete(f);
    Rendezvous_delete(init_);
    Rendezvous_delete(cleanup_);
    Pause_delete(pause_);
  }
  RigGates(const RigGates&) = delete;
  RigGates& operator=(const RigGates&) = delete;

  // main's shut-down once the quit flag is set: every gate a thread may wait
  // at opened, the clean-up point met, every queue flushed. The threads can
  // be joined after it.
  void open_gates() {
    Rendezvous_force(init_);
    Pause_off(pause_);
    Rendezvous_meet(cleanup_);
    for (Fifo_Handle f : fifos_) Fifo_flush(f);
  }

  struct Video {
    int bitRate, cbr, fps, idr, width, height;
  };
  // The video thread's record as main fills it (sub-stream queues aside).
  void fill_video_env(VideoEnv* v, Fifo_Handle toWriter, Fifo_Handle fromWriter, Fifo_Handle toCapture,
                      Fifo_Handle fromCapture, const Video& c, Qel_Mmnp_Object* qmn) const {
    v->hRendezvousInit = init_;
    v->hRendezvousCleanup = cleanup_;
    v->hPauseProcess = pause_;
    v->hWriterOutFifo = toWriter;
    v->hWriterInFifo = fromWriter;
    v->hCaptureOutFifo = toCapture;
    v->hCaptureInFifo = fromCapture;
    v->videoEncoder = "h264enc";
    v->engineName = "encode";
    v->videoBitRate = c.bitRate;
    v->videoCbr = c.cbr;
    v->videoFrameRate = c.fps * 1000;
    v->intraFrameInterval = c.idr;
    v->imageWidth = c.width;
    v->imageHeight = c.height;
    v->videoEnable = 1;
    v->hQmn = qmn;
  }
  // The writer's record as main fills it, from the video thread's.
  void fill_writer_env(WriterEnv* w, Fifo_Handle toVideo, Fifo_Handle fromVideo, const VideoEnv& video,
                       Qel_Mmnp_Object* qmn) const {
    w->hRendezvousInit = init_;
    w->hRendezvousCleanup = cleanup_;
    w->hPauseProcess = pause_;
    w->hOutFifo = toVideo;
    w->hInFifo = fromVideo;
    w->videoEnable = 1;
    w->outBufSize = video.outBufSize;
    w->imageWidth = video.imageWidth;
    w->imageHeight = video.imageHeight;
    w->hQmn = qmn;
    w->videoFrameRate = video.videoFrameRate;
  }

  Rendezvous_Handle init_, cleanup_;
  Pause_Handle pause_;
  Fifo_Handle fifos_[Fifos];
};
