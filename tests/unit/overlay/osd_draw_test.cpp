#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encode_vga_h264/osd.h"

namespace {

OSD_Glyph glyph(uint16_t code, uint8_t fill) {
  OSD_Glyph g{};
  g.code = code;
  memset(g.bits, fill, sizeof g.bits);
  return g;
}

// An NV12 picture with guard bytes in front and behind, so that a write
// outside the picture shows.
struct Picture {
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0x5A;
  Picture(int w, int h, uint8_t luma) : w(w), h(h), mem(kGuard * 2 + w * h * 3 / 2, kGuardByte) {
    memset(y(), luma, size_t(w) * h);
    memset(y() + w * h, 0x80, size_t(w) * h / 2);
  }
  uint8_t* y() { return mem.data() + kGuard; }
  uint8_t& at(int px, int py) { return y()[py * w + px]; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; i++)
      if (mem[i] != kGuardByte || mem[mem.size() - 1 - i] != kGuardByte) return false;
    return true;
  }
  bool chromaIntact() {
    for (int i = 0; i < w * h / 2; i++)
      if (y()[w * h + i] != 0x80) return false;
    return true;
  }
  int changed(uint8_t luma) {
    int n = 0;
    for (int i = 0; i < w * h; i++) n += y()[i] != luma;
    return n;
  }
  int w, h;
  std::vector<uint8_t> mem;
};

}  // namespace

// Light pixels turn white, dark ones black; the middle band repeats the last
// value this character wrote (black before the first write). The light
// limit is 109 for 8-wide glyphs and 119 for 16-wide ones.
TEST(OsdDraw, ThresholdRule) {
  struct Case {
    uint16_t code;
    uint8_t background;
    uint8_t first;  // value of the character's first set pixel
  } cases[] = {
      {'A', 0, 255},    {'A', 109, 255},  {'A', 110, 0},    {'A', 128, 0},    {'A', 140, 0},
      {'A', 141, 0},    {'A', 255, 0},    {0x4E2D, 119, 255}, {0x4E2D, 120, 0}, {0x4E2D, 140, 0},
      {0x4E2D, 141, 0}, {0x4E2D, 0, 255},
  };
  for (auto& c : cases) {
    OSD_Glyph g = glyph(c.code, 0);
    g.bits[0] = 0x80;  // only the top-left pixel
    Picture pic(32, 16, c.background);
    OSD_UTF8_Char_YUV420SEMI(&g, 1, 0, 0, pic.w, pic.h, c.code, pic.y());
    EXPECT_EQ(pic.at(0, 0), c.first) << std::hex << c.code << " on " << std::dec << int(c.background);
    EXPECT_EQ(pic.changed(c.background), pic.at(0, 0) != c.background ? 1 : 0);
  }

  // One row: light, mid, dark, mid, clear bit over light.
  OSD_Glyph g = glyph('A', 0);
  g.bits[0] = 0xF0;
  Picture pic(8, 16, 128);
  const uint8_t row[8] = {50, 128, 200, 130, 50, 50, 50, 50};
  memcpy(pic.y(), row, 8);
  OSD_UTF8_Char_YUV420SEMI(&g, 1, 0, 0, pic.w, pic.h, 'A', pic.y());
  const uint8_t want[8] = {255, 255, 0, 0, 50, 50, 50, 50};
  EXPECT_EQ(0, memcmp(pic.y(), want, 8));
  EXPECT_TRUE(pic.chromaIntact());
}

TEST(OsdDraw, MissingGlyphFallsBackToQuestionMarkOrIsSkipped) {
  const OSD_Glyph withQ[] = {glyph('A', 0), glyph('?', 0xFF)};
  Picture pic(32, 16, 0);
  OSD_UTF8_Char_YUV420SEMI(withQ, 2, 0, 0, pic.w, pic.h, 0x4E2D, pic.y());
  EXPECT_EQ(pic.changed(0), 8 * 16);  // drawn 8 wide as '?'
  EXPECT_EQ(pic.at(7, 15), 255);

  const OSD_Glyph noQ[] = {glyph('A', 0xFF)};
  Picture pic2(32, 16, 0);
  EXPECT_EQ(OSD_UTF8_Char_YUV420SEMI(noQ, 1, 0, 0, pic2.w, pic2.h, 'B', pic2.y()), 0);
  EXPECT_EQ(pic2.changed(0), 0);
  EXPECT_EQ(OSD_UTF8_Char_YUV420SEMI(nullptr, 0, 0, 0, pic2.w, pic2.h, 'B', pic2.y()), 0);
}

// Characters that run past the right or bottom edge are cut off: nothing
// wraps to the next line and nothing lands past the picture.
TEST(OsdDraw, ClipsAtTheEdges) {
  struct Case {
    uint16_t code;
    int x, y;
    int visible;  // pixels inside the picture
  } cases[] = {
      {'A', 20, 0, 4 * 16},     {'A', 0, 12, 8 * 4},      {'A', 21, 13, 3 * 3},
      {0x4E2D, 16, 0, 8 * 16},  {0x4E2D, 20, 10, 4 * 6},  {'A', 24, 0, 0},
      {'A', 0, 16, 0},          {'A', -4, -10, 4 * 6},    {0x4E2D, 1000, 1000, 0},
  };
  for (auto& c : cases) {
    const OSD_Glyph table[] = {glyph(c.code, 0xFF)};
    Picture pic(24, 16, 0);
    OSD_UTF8_Char_YUV420SEMI(table, 1, c.x, c.y, pic.w, pic.h, c.code, pic.y());
    EXPECT_EQ(pic.changed(0), c.visible) << c.x << "," << c.y;
    EXPECT_TRUE(pic.guardsIntact()) << c.x << "," << c.y;
    EXPECT_TRUE(pic.chromaIntact()) << c.x << "," << c.y;
    for (int py = 0; py < pic.h; py++)  // never wrapped onto the left of the next line
      for (int px = 0; px < pic.w; px++)
        if (pic.at(px, py)) {
          EXPECT_TRUE(px >= c.x && px < c.x + (c.code <= 0xFF ? 8 : 16)) << px;
          EXPECT_TRUE(py >= c.y && py < c.y + 16) << py;
        }
  }
}

TEST(OsdDraw, FormatsTheClock) {
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  uint16_t text[OSD_TEXT_MAX];
  memset(text, 0xFF, sizeof text);
  OSD_FormatClock(&t, text);
  std::u16string got;
  for (int i = 0; i < OSD_TEXT_MAX && text[i]; i++) got += char16_t(text[i]);
  EXPECT_EQ(got, u"2024/03/05 07:08:09");
  EXPECT_EQ(text[OSD_TEXT_MAX - 1], 0);
}
