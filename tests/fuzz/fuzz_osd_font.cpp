// unicode.font: the overlay's glyph import, through the load of an overlay
// whose texts need glyphs of both sizes, one the font may lack.
#include <cstddef>
#include <cstdint>

#include "encode_vga_h264/osd.h"
#include "fuzz_osd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configWritten = (fuzz_write_osd_config(), true);
  (void)configWritten;
  fuzz_write("/mnt/apps/configFile/unicode.font", data, size);
  OSD_Glyph g;
  OSD_ImportChar('?', &g);
  fuzz_overlay(720);
  return 0;
}
