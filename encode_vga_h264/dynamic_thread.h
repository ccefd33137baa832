// The encoder's register service on TCP 8068: a maintenance tool reads and
// writes the video receiver's registers (I2C or SPI, through the capture
// driver), reads and sets the capture window (kept per standard in
// capturedim.cfg) and reads and sets the custom input timing (customstd.cfg,
// after which the encoder ends so that the supervisor starts it again).
#pragma once
#include <cstddef>
#include <cstdint>

#include "encode_vga_h264/dmai/capture.h"

#define QEL_CAPTUREDIM_CFG "/mnt/apps/configFile/capturedim.cfg"
#define QEL_CUSTOMSTD_CFG "/mnt/apps/configFile/customstd.cfg"

enum { DYNAMIC_PORT = 8068, DYNAMIC_BUF_SIZE = 1024 };

// Body of the register requests (after the 4-byte msghead): 528 bytes in
// all. I2C requests use reg[] and val[] as 256 bytes each; SPI requests use
// them as 128 little-endian 16-bit words each (spi_reg/spi_val below).
struct capture_reg_param {
  int32_t len;     // 524
  int16_t addr;    // I2C chip address in 8-bit (shifted) form; unused for SPI
  int16_t count;   // registers in reg[]
  int32_t status;  // replies: 1 when all count registers were read
  uint8_t reg[256];
  uint8_t val[256];
};
static_assert(sizeof(capture_reg_param) == 524, "capture_reg_param");
static_assert(offsetof(capture_reg_param, count) == 6, "count");
static_assert(offsetof(capture_reg_param, reg) == 12, "reg");
static_assert(offsetof(capture_reg_param, val) == 268, "val");

enum { CAPREG_I2C_MAX = 256, CAPREG_SPI_MAX = 128, CAPREG_REQ_LEN = 4 + 524 };

uint16_t spi_reg(const capture_reg_param* p, int i);
uint16_t spi_val(const capture_reg_param* p, int i);
void spi_set_reg(capture_reg_param* p, int i, uint16_t v);
void spi_set_val(capture_reg_param* p, int i, uint16_t v);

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
