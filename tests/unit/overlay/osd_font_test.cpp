#include <gtest/gtest.h>

#include <cstring>

#include "encode_vga_h264/osd.h"
#include "osd_fixture.h"

namespace {

std::vector<uint8_t> seq(int n, int base) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(base + i));
  return v;
}

}  // namespace

using OsdFont = OsdRoot;

TEST_F(OsdFont, FindsShortAndLongGlyphs) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"lower-case hex", {fontLine('?', seq(16, 0)), fontLine('A', seq(16, 0xA0)),
                          fontLine(0x4E2D, seq(32, 0x10))}},
      {"upper-case hex and 0x",
       {"value=0x3F\tdata={00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F}\n",
        "value=41\tdata={A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF}\n",
        fontLine(0x4E2D, seq(32, 0x10))}},
      {"last line without line feed", {fontLine('A', seq(16, 0xA0)),
                                       fontLine(0x4E2D, seq(32, 0x10)).substr(0, 113)}},
  };
  for (auto& c : cases) {
    writeFont(c.lines);
    OSD_Glyph g{};
    ASSERT_EQ(OSD_ImportChar('A', &g), 0) << c.what;
    EXPECT_EQ(g.code, 'A');
    EXPECT_EQ(std::vector<uint8_t>(g.bits, g.bits + 16), seq(16, 0xA0)) << c.what;
    ASSERT_EQ(OSD_ImportChar(0x4E2D, &g), 0) << c.what;
    EXPECT_EQ(g.code, 0x4E2D);
    EXPECT_EQ(std::vector<uint8_t>(g.bits, g.bits + 32), seq(32, 0x10)) << c.what;
  }
}

TEST_F(OsdFont, MissingCodeTakesTheFirstGlyph) {
  writeFont({fontLine('?', seq(16, 1)), fontLine('A', seq(16, 0xA0))});
  OSD_Glyph g{};
  ASSERT_EQ(OSD_ImportChar(0x4E2D, &g), 0);
  EXPECT_EQ(g.code, '?');  // its own code, so drawing falls back to '?'
  EXPECT_EQ(g.bits[0], 1);
}

TEST_F(OsdFont, MissingOrEmptyFileFails) {
  OSD_Glyph g{};
  EXPECT_EQ(OSD_ImportChar('A', &g), -1);
  writeFont({});
  EXPECT_EQ(OSD_ImportChar('A', &g), -1);
}

// A broken line ends the import: nothing after it is read, and no glyph is
// made of leftovers. Glyphs before it are still found.
TEST_F(OsdFont, MalformedLineStopsTheImport) {
  const char* bad[] = {
      "value=42\tdata={1 2 3 4 5 6 7 8 9 a b c d e f 0}\n",      // single digits
      "value=42 data={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // blank for TAB
      "value=42\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",     // 15 bytes
      "value=42\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // 17 bytes
      "value=42\tdata={00  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // double blank
      "value=42\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\r\n",  // CR LF
      "value=42\tdata={0g 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // not hex
      "value=\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",    // no code
      "value=10000\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // > 16 bits
      "value=4e00\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",  // short for CJK
      "glyph=42\tdata={00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00}\n",
      "\n",
  };
  for (const char* b : bad) {
    writeFont({fontLine('A', seq(16, 0xA0)), b, fontLine('C', seq(16, 0xC0))});
    OSD_Glyph g{};
    EXPECT_EQ(OSD_ImportChar('A', &g), 0) << b;
    EXPECT_EQ(OSD_ImportChar('C', &g), -1) << b;
    EXPECT_EQ(OSD_ImportChar(0x4E2D, &g), -1) << b;  // not found: scanned up to the break
  }
  // A broken first line leaves no substitute either.
  writeFont({bad[0]});
  OSD_Glyph g{};
  EXPECT_EQ(OSD_ImportChar('Z', &g), -1);
}

// The generated font covers the clock, ASCII, Latin-1 and CJK with glyphs
// of their own code.
TEST_F(OsdFont, GeneratedFontCoversTheOverlay) {
  // The test binary lives in <build>/tests when QEL_BUILD_DIR is not passed on.
  const char* env = getenv("QEL_BUILD_DIR");
  std::filesystem::path build =
      env ? std::filesystem::path(env)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::filesystem::copy_file(build / "share/unicode.font", cfgPath("unicode.font"));
  const uint16_t codes[] = {'0', '9', ' ', '/', ':', '?', 'A', 'z', 0xE9, 0x4E2D, 0x9FA5};
  for (uint16_t c : codes) {
    OSD_Glyph g{};
    ASSERT_EQ(OSD_ImportChar(c, &g), 0) << std::hex << c;
    EXPECT_EQ(g.code, c) << std::hex << c;
  }
}
