// The capture window kept per standard in capturedim.cfg: records of 12
// bytes (i32 standard, i16 top, left, width, height), one per standard. The
// register service saves a window there; the capture thread applies the
// record of the running standard when it starts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/regsvc_records.h"
#include "encode_vga_h264/dmai/capture.h"

#define CAPTUREDIM_CFG_PATH "/mnt/apps/configFile/capturedim.cfg"
#define QEL_CAPTUREDIM_CFG CAPTUREDIM_CFG_PATH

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

// The whole records of the file (at most CAPDIM_MAX_RECORDS): the
// config_file_read result (-1 no file, -2 read error) or the bytes read.
long capdim_read(std::vector<capture_dim_record>* recs);

// Applies the first record of the device's standard as the capture window.
// 0, or -1 (no device, no file, or the driver refused).
int set_capdim(Capture_Handle h);

// Saves the window for a standard in capturedim.cfg (a window with top or
// left -1 removes that standard's record). 0 saved, -1 not.
int save_capdim(int videoStd, const capture_video_windows* win);
