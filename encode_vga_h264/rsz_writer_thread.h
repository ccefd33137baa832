// The sub-stream writer: hands every picture of the sub-stream encoder to the
// publishing library, with the sub-stream's own header in front of each key
// frame, as the main writer does for the main stream (without its
// destination FIFO).
#pragma once
#include "encode_vga_h264/slave.h"

struct RszWriterEnv {
  Rendezvous_Handle hRendezvousInit;
  Rendezvous_Handle hRendezvousCleanup;
  Pause_Handle hPauseProcess;
  Fifo_Handle hOutFifo;  // to the sub-stream encoder (free output buffers)
  Fifo_Handle hInFifo;   // from it (encoded buffers)
  int outBufSize;
  int videoEnable;
  Qel_Mmnp_Object* hQmn;
  int channelPut;        // 1: put to channel 1, sub-channel 0
};

// The channel the sub-stream goes to when the channel put is on.
enum { RSZ_CHANNEL = 1 };

void* rsz_writerThrFxn(void* arg);
