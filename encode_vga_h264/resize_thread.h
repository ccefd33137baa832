// The sub-stream encoder: a second, smaller H.264 stream made from the
// picture the capture path stores behind the main picture in each captured
// buffer. Its thread takes the buffer from the video thread, encodes the
// second picture into an output buffer lent by the sub-stream writer, hands
// it on and gives the captured buffer back. The encoder process starts
// neither thread; the records and entries are here for the path as a whole.
#pragma once
#include <atomic>

#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/video_thread.h"

// The sub-stream encoder's environment (the shape of VideoEnv).
struct ResizeEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hWriterOutFifo;  // to the sub-stream writer
  Fifo_Handle hWriterInFifo;   // from it (free output buffers)
  Fifo_Handle hVideoInFifo;    // captured buffers from the video thread
  Fifo_Handle hVideoOutFifo;   // given back to it
  const char* videoEncoder;    // codec name
  const char* engineName;
  void* params;                // creation record (VIDENC1_Params), or none
  void* dynParams;             // dynamic record (VIDENC1_DynamicParams), or none
  // Written by the thread once its encoder exists, read by the thread that
  // starts its writer.
  std::atomic<int> outBufSize;
  int videoBitRate;            // bit/s
  int videoCbr;                // rate mode: 0 no rate control
  int videoFrameRate;          // frames/s x 1000
  int imageWidth;              // the sub-stream's size
  int imageHeight;
  int videoEnable;
};

// The sub-stream's size and rate (frames/s), set by its encoder thread
// before it publishes outBufSize; its writer describes the pictures with them.
extern std::atomic<int> resizewidth;
extern std::atomic<int> resizeheight;
extern std::atomic<int> resizefps;
// The sub-stream's stream header, apart from the main stream's idrhead.
extern unsigned char rsz_idrhead[IDRHEAD_LEN];

// The encoder's records for env (the given ones as the base, else defaults).
void resize_fill_params(const ResizeEnv* env, VIDENC1_Params* params);
void resize_fill_dynparams(const ResizeEnv* env, VIDENC1_DynamicParams* dyn);

void* resizeThrFxn(void* arg);
