// Shared steps of the overlay fuzz targets: a small valid font and
// osd.config, and one load-create-draw cycle as the capture thread does it.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/osd_config.h"
#include "encode_vga_h264/osd.h"
#include "fuzz_root.h"

inline void fuzz_write_small_font() {
  fuzz_root();
  std::string font;
  auto line = [&](unsigned code, int bytes) {
    char head[32];
    snprintf(head, sizeof head, "value=%x\tdata={", code);
    font += head;
    for (int i = 0; i < bytes; i++) {
      char b[4];
      snprintf(b, sizeof b, i ? " %02x" : "%02x", (code * 31 + i * 7) & 0xFF);
      font += b;
    }
    font += "}\n";
  };
  for (const char* c = "? 0123456789/:ABCabc"; *c; c++) line(static_cast<unsigned char>(*c), 16);
  line(0x4E2D, 32);
  fuzz_write("/mnt/apps/configFile/unicode.font", font);
}

inline void fuzz_write_osd_config() {
  fuzz_root();
  OSD_Config cfg;
  memset(&cfg, 0, sizeof cfg);
  const uint16_t text[] = {'A', 0x4E2D, 'b', 0x00E9, '7'};
  OSD_Region& r = cfg.region[OSD_REGION_TEXT];
  r.enable = 1;
  memcpy(r.text, text, sizeof text);
  r.text_len = 5;
  cfg.region[OSD_REGION_CLOCK].enable = 1;
  uint8_t bytes[OSD_CONFIG_SIZE];
  osd_config_encode(cfg, bytes);
  fuzz_write("/mnt/apps/configFile/osd.config", bytes, sizeof bytes);
}

// Loads osd.config, makes each slot's object for a width x 32 picture and
// draws its text, then releases everything.
inline void fuzz_overlay(int width) {
  const int height = 32;
  Qel_OSD_Attrs attrs[OSD_SLOT_COUNT];
  memset(attrs, 0, sizeof attrs);
  if (Qel_OSD_LoadAttrs(attrs, width) > 0) {
    std::vector<uint8_t> luma(static_cast<size_t>(width > 0 ? width : 1) * height, 0x80);
    for (Qel_OSD_Attrs& a : attrs) {
      if (!a.region) continue;
      a.width = width;
      a.height = height;
      a.format = OSD_FORMAT_YUV420SEMI;
      Qel_OSD_Handle h = Qel_OSD_create(&a);
      if (!h) continue;
      OSD_Str2Stream(h, nullptr, luma.data());
      Qel_OSD_close(h);
    }
  }
  Qel_OSD_FreeAttrs(attrs);
}
