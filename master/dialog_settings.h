// The settings requests of the control protocol: video and audio enable,
// video and audio encoding, live video parameters, advanced settings, board
// network settings, stream destination with the extra stream settings,
// video input type with its EDID image, luminance, volume, user parameters.
// Their rows are dialog_settings_rows (dialog.h); what the input-type
// request derives is a function of its own so that it can be checked alone.
// Locks: a handler reads the board type under the status mutex, then
// changes settings under the settings lock (never the other way round);
// the DialogArgs mutex is taken only after both, when the connection's
// flags are raised (dialog.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/fifo_records.h"

// The largest encode size the encoder accepts; a requested size outside
// 1..these keeps the old one, except 0x0, the input's own size.
constexpr int DIALOG_ENCODE_MAX_WIDTH = 1920;
constexpr int DIALOG_ENCODE_MAX_HEIGHT = 1200;

// advconfig, the body of QEL_RQ_SETADVCONFIG and of its reply.
struct advconfig {
  std::int32_t size;  // 76
  std::uint32_t ethernetEnable;
  std::uint32_t bluescreenMode;
  std::uint8_t reserved[64];
};
static_assert(sizeof(advconfig) == 76);
static_assert(offsetof(advconfig, ethernetEnable) == 4 && offsetof(advconfig, bluescreenMode) == 8);

// EDID families of the input-type request.
enum DialogEdidFamily { EDID_FAMILY_VGA, EDID_FAMILY_HDMI };

// What the input-type request makes of its body: the standard name (name
// holds the current one and receives the new one, 64 bytes), the EDID
// family and whether the 720p image is meant.
struct PeripheralChoice {
  DialogEdidFamily family;
  bool hd720;
};
PeripheralChoice peripheral_derive(int type, int width, int height, int interface, char name[64]);

// The name of the EDID image ("edid_dvi_720p", ...) for a choice on a
// board type with the request's size and interface.
const char* peripheral_edid_image(const PeripheralChoice& c, int boardtype, int width, int height, int interface);

// Writes the live video change (magic "qelf", type 512, the parameters) in
// one write to the open fifo_m2s_video and logs the outcome; true when the
// whole 44-byte record went.
bool dialog_write_live_video(int fd, const DynamicParam& dp);
