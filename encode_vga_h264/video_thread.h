// The video encode thread: turns each captured picture into one H.264 access
// unit in an output buffer lent by the writer, and applies the live changes
// of bit rate, frame rate and IDR interval that arrive on fifo_m2s_video.
// Declared here: the state it shares with the writer and the capture thread,
// the encoder records it fills and the reading of the live-change FIFO.
#pragma once
#include <atomic>
#include <cstdint>

#include "common/fifo_records.h"
#include "encode_vga_h264/slave.h"
#include "platform/ce/videnc1.h"
#include "platform/dmai/buffer.h"

#define VIDEO_FIFO_PATH "/dev/shm/fifo_m2s_video"

// The stream header: the first bytes of the first encoded picture of the run
// (SPS, PPS and a padding SEI). Written once before the first encoded buffer
// goes to the writer, which puts a copy in front of every key frame.
enum { IDRHEAD_LEN = 102 };
extern unsigned char idrhead[IDRHEAD_LEN];

// Frame period of the capture pacing in microseconds; set by the capture
// thread at start and by this thread on a live frame-rate change.
extern std::atomic<int64_t> destval;

// The frame rate in frames/s that a live change has set (0 until one has):
// the rate the writer describes its pictures with from then on.
extern std::atomic<int> live_framerate;

// The encoder's creation record for the encode size in env.
void video_fill_params(const VideoEnv* env, VIDENC1_Params* params);

// After an encoder has turned the captured buffer cap into dst: the stream
// header is kept from the first picture (*first is then cleared), and the
// picture's type and capture time go with dst.
void video_picture_encoded(Buffer_Handle cap, Buffer_Handle dst, bool* first, unsigned char* head);
// The 212-byte dynamic record for env (target bit rate as configured).
void video_fill_dynparams(const VideoEnv* env, IH264VENC_DynamicParams* dyn);

// What one poll of fifo_m2s_video gave.
enum {
  VIDEO_FIFO_EMPTY = 0,    // nothing waiting
  VIDEO_FIFO_PARAMS = 1,   // one whole live-change record, in *param
  VIDEO_FIFO_DROPPED = 2,  // bytes that were no whole record: reported and dropped
};
// Reads at most one 44-byte record from the non-blocking descriptor fd.
// The supervisor writes each record in one write, so records lie whole in
// the pipe; a read that is short, of another type or not shaped like a
// record is dropped with a line, together with whatever else is queued
// behind it, so that the next write starts on a record boundary again.
int video_fifo_poll(int fd, DynamicParam* param);
