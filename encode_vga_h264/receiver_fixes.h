// The video receiver behind the capture device, as the capture thread
// prepares it: its I2C addresses, the GPIO lines the thread drives, and the
// per-board register settings applied once the standard is known.
#pragma once
#include <cstdint>

#include "encode_vga_h264/dmai/capture.h"

// GPIO lines the thread drives.
enum { CAPTURE_GPIO_ACTIVITY = 80, CAPTURE_GPIO_EDID_WE = 31 };
// I2C addresses of the HDMI/DVI receiver's register map and its EDID RAM.
enum { ADV7441_I2C_ADDR = 0x21, ADV7441_EDID_ADDR = 0x37 };

// What the receiver fixes need to know of the run.
struct CaptureFixArgs {
  int boardType;
  int videoStd;        // the standard found by detection
  int customKind;      // capture_custom_kind of the configured standard
  int is720p50;        // reported by the input detection
  const char* videoStdString;
  int bluescreen_mode;
  int lum;
};
// Applies the per-board receiver settings through the capture device.
// Returns 1 when the run was marked as HDMI (the EDID is then written), else 0.
int capture_board_fixes(Capture_Handle h, const CaptureFixArgs* a);

// Sets one GPIO line; the driver's result.
int capture_gpio_set(int fd, uint32_t pin, uint32_t value);
