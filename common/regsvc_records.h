// Records of the encoder's register service (TCP 8068), which maintenance
// tools speak: the register request body, the capture window and the custom
// input timing (also the format of customstd.cfg).
#pragma once
#include <cstddef>
#include <cstdint>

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

// Capture window (16 bytes) and custom input timing (36 bytes; the format of
// customstd.cfg).
struct capture_video_windows {
  int32_t top;
  int32_t left;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(capture_video_windows) == 16, "capture_video_windows");

struct capture_customer_param {
  uint32_t width;
  uint32_t height;
  int32_t framerate;
  uint32_t pixelClock;
  uint16_t lineClock;
  uint16_t lineCounter;
  int16_t offset_horizontal;
  int16_t offset_vertical;
  int32_t type;  // when setting: 1 (or the driver's 79) HDMI, anything else VGA
  uint16_t blocklength;
  uint16_t lines_vs;
  uint16_t lines_field;
  uint16_t fieldlength;
};
static_assert(sizeof(capture_customer_param) == 36, "capture_customer_param");
static_assert(offsetof(capture_customer_param, lineClock) == 16, "lineClock");
static_assert(offsetof(capture_customer_param, type) == 24, "type");
static_assert(offsetof(capture_customer_param, fieldlength) == 34, "fieldlength");
