// The encoder process's shared state: the quit flag, the thread environment
// records that main fills before each thread starts, and the thread entry
// points. Every thread returns 0 on an orderly end and -1 on a failure (it
// sets the quit flag before returning -1).
#pragma once
#include <atomic>

#include "platform/dmai/fifo.h"
#include "platform/dmai/pause.h"
#include "platform/dmai/rendezvous.h"

struct Qel_Mmnp_Object;

// Process-wide quit flag: 0 at start, 1 once every thread must stop. An
// atomic, so that the SIGINT handler may set it.
void gblSetQuit(void);
int gblGetQuit(void);

#define THREAD_SUCCESS ((void*)0)
#define THREAD_FAILURE ((void*)-1)

// The end every thread goes through before it releases what it made: a
// failure sets the quit flag first (the others must know before the
// meeting); the meeting points another party may still wait at are forced
// and the pause gate opened; the thread's outgoing queues are flushed, so
// that a peer blocked on one wakes; then the clean-up point is met. Null
// handles are skipped. A thread with a name says first that it cleans up.
struct SlaveThreadEnd {
  Rendezvous_Handle force[2];
  Pause_Handle pause;
  Fifo_Handle flush[3];
  Rendezvous_Handle cleanup;
  const char* name = nullptr;
};
void slave_thread_end(void* status, const SlaveThreadEnd& end);

struct DynamicEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  int boardType;
};

struct CaptureEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousStd;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hOutFifo;  // to the video thread
  Fifo_Handle hInFifo;   // from the video thread
  int videoStd;          // in: configured; out: the standard fixed
  int imageWidth;        // in: configured (0: the standard's); out: capture size
  int imageHeight;
  int imageWidth2;       // second picture (always 0 here)
  int imageHeight2;
  int videoInput;
  int videoEnable;
  int videoFrameRate;    // frames/s x 1000
  int lum;
  const char* videoStdString;
  int bluescreen_mode;
  int boardType;
};

struct VideoEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hWriterOutFifo;   // to the writer
  Fifo_Handle hWriterInFifo;    // from the writer
  Fifo_Handle hCaptureOutFifo;  // to the capture thread
  Fifo_Handle hCaptureInFifo;   // from the capture thread
  const char* videoEncoder;     // codec name
  const char* engineName;
  void* params;                 // codec creation record (none here)
  void* dynParams;              // codec dynamic record (none here)
  std::atomic<int> outBufSize;  // written by the video thread, read by main
  int videoBitRate;             // bit/s
  int videoCbr;
  int videoFrameRate;           // frames/s x 1000
  int intraFrameInterval;
  int imageWidth;
  int imageHeight;
  int videoEnable;
  Qel_Mmnp_Object* hQmn;
  int boardType;
  Fifo_Handle hSubOutFifo;      // to the sub-stream encoder (none here)
  Fifo_Handle hSubInFifo;       // back from it
};

struct WriterEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hOutFifo;  // to the video thread (free output buffers)
  Fifo_Handle hInFifo;   // from the video thread (encoded buffers)
  int videoEnable;
  int outBufSize;
  int imageWidth;
  int imageHeight;
  Qel_Mmnp_Object* hQmn;
  int videoFrameRate;    // frames/s x 1000
  int channelPut;        // 0: the plain put call
};

struct AudioEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  int audioFromVideo;    // 1: take the audio embedded in the video input
  int soundInput;
  const char* audioEncoder;
  const char* engineName;
  void* params;
  void* dynParams;
  int audioBitRate;      // bit/s
  int sampleRate;        // Hz
  int volume;
  Qel_Mmnp_Object* hQmn;
  int boardType;
  int channelPut;
};

void* dynamicThrFxn(void* arg);
void* captureThrFxn(void* arg);
void* videoThrFxn(void* arg);
void* writerThrFxn(void* arg);
void* audioThrFxn(void* arg);
