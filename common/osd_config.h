// The overlay settings file osd.config: a user-text region and a clock region.
// The supervisor stores the 368 bytes it receives as they are and hands them
// back unchanged; the encoder reads the enable flags and the texts.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int OSD_TEXT_MAX = 64;  // UCS-2 code units of a region's text

// One shown text. Fields marked unused are kept byte for byte.
struct OSD_Region {
  int32_t unused0;
  int32_t enable;   // non-zero: shown
  int32_t unused8;
  int32_t x;        // placement; the encoder puts its own values here
  int32_t y;
  uint16_t text[OSD_TEXT_MAX];  // UCS-2, ended by a 0 unless all 64 are used
  int32_t text_len;             // characters before the first 0
  uint8_t unused152[28];
};
static_assert(sizeof(OSD_Region) == 180, "OSD_Region is 180 bytes");
static_assert(offsetof(OSD_Region, enable) == 4, "OSD_Region.enable");
static_assert(offsetof(OSD_Region, x) == 12, "OSD_Region.x");
static_assert(offsetof(OSD_Region, y) == 16, "OSD_Region.y");
static_assert(offsetof(OSD_Region, text) == 20, "OSD_Region.text");
static_assert(offsetof(OSD_Region, text_len) == 148, "OSD_Region.text_len");
static_assert(offsetof(OSD_Region, unused152) == 152, "OSD_Region.unused152");

enum { OSD_REGION_TEXT = 0, OSD_REGION_CLOCK = 1, OSD_REGION_COUNT = 2 };

// The whole file, little-endian.
struct OSD_Config {
  uint8_t head[8];  // not read by the encoder
  OSD_Region region[OSD_REGION_COUNT];  // user text, clock
};
static_assert(sizeof(OSD_Config) == 368, "OSD_Config is 368 bytes");
static_assert(offsetof(OSD_Config, region) == 8, "OSD_Config.region[0]");
static_assert(offsetof(OSD_Config, region) + sizeof(OSD_Region) == 188, "OSD_Config.region[1]");

constexpr size_t OSD_CONFIG_SIZE = sizeof(OSD_Config);

// Decodes the byte image; returns 0, or -1 when fewer than 368 bytes are given.
int osd_config_decode(const uint8_t* buf, size_t len, OSD_Config* out);
// Writes the 368-byte image of cfg into out.
void osd_config_encode(const OSD_Config& cfg, uint8_t out[OSD_CONFIG_SIZE]);
