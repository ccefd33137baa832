// The encoder's register service on TCP 8068: a maintenance tool reads and
// writes the video receiver's registers (I2C or SPI, through the capture
// driver), reads and sets the capture window (kept per standard in
// capturedim.cfg) and reads and sets the custom input timing (customstd.cfg,
// after which the encoder ends so that the supervisor starts it again).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/regsvc_records.h"
#include "encode_vga_h264/dmai/capture.h"

#define QEL_CAPTUREDIM_CFG "/mnt/apps/configFile/capturedim.cfg"
#define QEL_CUSTOMSTD_CFG "/mnt/apps/configFile/customstd.cfg"

// One saved capture window of capturedim.cfg.
struct capture_dim_record {
  int32_t videoStd;  // VideoStd_Type
  int16_t top;
  int16_t left;
  int16_t width;
  int16_t height;
};
static_assert(sizeof(capture_dim_record) == 12, "capture_dim_record");
static_assert(offsetof(capture_dim_record, top) == 4, "top");

enum { CAPDIM_MAX_RECORDS = VideoStd_COUNT };

// Saves the window for a standard in capturedim.cfg (a window with top or
// left -1 removes that standard's record). 0 saved, -1 not.
int save_capdim(int videoStd, const capture_video_windows* win);

// Reads customstd.cfg: 0 when it holds a whole record whose values the
// capture side can take (a picture size within the capture port's limits,
// which sizes the capture buffers, and a frame rate of 1 .. 32767, which the
// driver takes as 16 bits), else -1 with *cparam untouched.
int customstd_load(capture_customer_param* cparam);
bool customstd_valid(const capture_customer_param* cparam);
// Writes the 36 bytes to customstd.cfg through a temporary file; 0 or -1.
int customstd_save(const capture_customer_param* cparam);

// What handling one request asks of the service loop.
enum { DYNAMIC_GO_ON = 0, DYNAMIC_END = 1 };

// Handles one request of len bytes in buf (at most DYNAMIC_BUF_SIZE) on the
// connection connfd (replies go there), using the capture device hCap (none
// is allowed). Returns DYNAMIC_END when the encoder must end.
int dynamic_handle(int connfd, const uint8_t* buf, int len, int boardType, Capture_Handle hCap);
