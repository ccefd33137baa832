// The capture thread: fixes the input standard (configured, custom or
// detected), sizes the frame buffers, prepares the receiver and the capture
// device, then once a frame period takes a picture, burns the overlay into
// it and hands it to the video thread. Declared here: the globals it shares,
// and the pieces of its start-up that are worth calling on their own (the
// receiver, EDID, capture-window, custom-timing and overlay-FIFO modules are
// included for the callers of the thread's pieces).
#pragma once
#include <atomic>
#include <cstdint>

#include "encode_vga_h264/capture_window.h"
#include "encode_vga_h264/custom_timing.h"
#include "encode_vga_h264/dmai/capture.h"
#include "encode_vga_h264/edid_image.h"
#include "encode_vga_h264/overlay_fifo.h"
#include "encode_vga_h264/receiver_fixes.h"
#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/video_thread.h"

// destval (video_thread.h): the frame period of the capture pacing, set
// here at start and by the video thread on a live frame-rate change.
// 2 once the capture thread's clean-up has begun (the register service then
// leaves the receiver alone at shutdown).
extern std::atomic<int32_t> forecerun;

// The frame period for a rate in frames per second x 1000 (25000 -> 40000).
// 0 for a rate of 0 or less, which has no period (the pacing then falls back
// to its own default).
int64_t capture_frame_period(int frameRateX1000);

// The standard actually captured for a configured one: the 75 Hz and 85 Hz
// variants that the luminance setting selects (lum 75, then lum 85).
int capture_refresh_variant(int videoStd, int lum);

// Picture size of the capture buffers: the configured size (width rounded
// up to 32, height down to 16) when both are positive and usable, else the
// standard's own size rounded up to 32 x 16. 0, or -1 when the standard has
// no usable size.
int capture_picture_size(int videoStd, int cfgWidth, int cfgHeight, int* width, int* height);
