// The built-in EDID images the HDMI board writes into its receiver's EDID
// RAM: an EDID 1.3 base block with a CEA-861 extension per image.
#pragma once
#include <cstdint>

#include "encode_vga_h264/dmai/capture.h"

// One built-in EDID image: the EDID base block and its CEA-861 extension,
// then a trailer that nothing reads.
struct EdidImage {
  uint8_t edid[256];
  char name[20];
  int32_t kind;
  int32_t width;
};
static_assert(sizeof(EdidImage) == 284, "EdidImage");
enum { EDID_IMAGE_1920X1200 = 0, EDID_IMAGE_1024X768 = 1, EDID_IMAGE_1280X960 = 2, EDID_IMAGE_COUNT = 3 };
extern const EdidImage edid_data[EDID_IMAGE_COUNT];
// The image for a standard: 1920x1200 for a 1200-line standard, else
// 1024x768 (also when the standard's size is unknown).
int capture_edid_image(int videoStd);
// Writes the chosen image into the receiver's EDID RAM, with the RAM's write
// enable raised on gpioFd meanwhile. 0, or -1 when a byte failed.
int capture_write_edid(Capture_Handle h, int gpioFd, int videoStd);
