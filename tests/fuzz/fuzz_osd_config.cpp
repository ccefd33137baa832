// osd.config: the record decoder, and the encoder's overlay load from the
// file (regions, placement, glyph tables, drawing into a picture).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/osd_config.h"
#include "encode_vga_h264/osd.h"
#include "fuzz_osd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool fontWritten = (fuzz_write_small_font(), true);
  (void)fontWritten;
  OSD_Config cfg;
  osd_config_decode(data, size, &cfg);
  // The first two bytes choose the picture width; the rest is the file.
  if (size < 2) return 0;
  const int width = (data[0] | data[1] << 8) % 1921;
  fuzz_write("/mnt/apps/configFile/osd.config", data + 2, size - 2);
  fuzz_overlay(width);
  return 0;
}
