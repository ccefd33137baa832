// The capture thread: fixes the input standard (configured, custom or
// detected), sizes the frame buffers, prepares the receiver and the capture
// device, then once a frame period takes a picture, burns the overlay into
// it and hands it to the video thread. Declared here: the globals it shares,
// and the pieces of its start-up that are worth calling on their own.
#pragma once
#include <atomic>
#include <cstdint>

#include "encode_vga_h264/dmai/capture.h"
#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/video_thread.h"

#define CAPTURE_FIFO_PATH "/dev/shm/fifo_m2s_capture"
#define CUSTOMSTD_CFG_PATH "/mnt/apps/configFile/customstd.cfg"
#define CAPTUREDIM_CFG_PATH "/mnt/apps/configFile/capturedim.cfg"

// GPIO lines the thread drives.
enum { CAPTURE_GPIO_ACTIVITY = 80, CAPTURE_GPIO_EDID_WE = 31 };
// I2C addresses of the HDMI/DVI receiver's register map and its EDID RAM.
enum { ADV7441_I2C_ADDR = 0x21, ADV7441_EDID_ADDR = 0x37 };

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

// The custom kind of a standard: 39, 105 or 154 as given, 39 for any other.
int capture_custom_kind(int videoStd);
// Loads customstd.cfg (or the default 1024x768 timing when it is missing,
// short or refused) into the driver. 0, or -1 when the default was used.
int set_customstd(void);

// Picture size of the capture buffers: the configured size (width rounded
// up to 32, height down to 16) when both are positive and usable, else the
// standard's own size rounded up to 32 x 16. 0, or -1 when the standard has
// no usable size.
int capture_picture_size(int videoStd, int cfgWidth, int cfgHeight, int* width, int* height);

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

// Applies the first capturedim.cfg record of the device's standard as the
// capture window. 0, or -1 (no device, no file, or the driver refused).
int set_capdim(Capture_Handle h);

// Sets one GPIO line; the driver's result.
int capture_gpio_set(int fd, uint32_t pin, uint32_t value);

// What one poll of fifo_m2s_capture gave.
enum {
  CAPTURE_FIFO_NONE = 0,    // nothing waiting, or a record to ignore
  CAPTURE_FIFO_RELOAD = 1,  // reload the overlay
  CAPTURE_FIFO_DROPPED = 2, // not a whole record of ours: dropped
};
// Reads at most one 8-byte notice from the non-blocking descriptor fd.
int capture_fifo_poll(int fd);
