/*
 * Drives the overlay from osd.config and unicode.font down to counted pixels. A typical test
 * writes the configuration into a temporary board root, loads it into the slots with
 * Qel_OSD_LoadAttrs, sets the picture size, creates a handle per region and draws with
 * OSD_Str2Stream into a plain buffer. That order matters, because a handle is created from the
 * region that loading puts into its slot. Slot 0 carries the user text and slot 1 the clock.
 * Handles are closed one by one, while the region copies go with the slots.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encode_vga_h264/osd.h"
#include "osd_fixture.h"

namespace {

// Position (300, 300) and the clock text "junk" are values the loader has to replace, so a test
// that finds (5, 10) and the clock's characters knows they came from the loader.
OSD_Config config(const std::u16string& text, bool textOn = true, bool clockOn = true) {
  OSD_Config cfg{};
  memset(cfg.head, 0xEE, sizeof cfg.head);
  cfg.region[0].enable = textOn;
  cfg.region[0].x = 300;
  cfg.region[0].y = 300;
  setText(cfg.region[0], text);
  cfg.region[1].enable = clockOn;
  setText(cfg.region[1], u"junk");
  return cfg;
}

std::u16string textOf(const OSD_Region& r) {
  std::u16string s;
  for (int i = 0; i < OSD_TEXT_MAX && r.text[i]; i++) s += char16_t(r.text[i]);
  return s;
}

// Owns the region copies that loading puts into the slots: the destructor frees them also when a
// failed ASSERT leaves the test early. Handles are not covered and need their own Qel_OSD_close.
struct Slots {
  Qel_OSD_Attrs a[OSD_SLOT_COUNT] = {};
  ~Slots() { Qel_OSD_FreeAttrs(a); }
  void size(int w, int h) {
    for (auto& s : a) {
      s.width = w;
      s.height = h;
      s.format = OSD_FORMAT_YUV420SEMI;
    }
  }
};

}  // namespace

class OsdRegion : public OsdRoot {
 protected:
  void SetUp() override {
    OsdRoot::SetUp();
    // Solid glyphs make drawn boxes easy to count.
    std::vector<std::string> lines = {solidLine('?')};
    // '?' stands first in the font because the first glyph replaces a missing code. 'Z' is absent,
    // so the text "AZ" still gets two glyphs, one of them the substitute.
    for (char c : std::string("0123456789 /:ABC")) lines.push_back(solidLine(uint8_t(c)));
    lines.push_back(solidLine(0x4E2D));
    writeFont(lines);
  }
};

TEST_F(OsdRegion, LoadPlacesTheRegionsAndSetsTheClockGlyphs) {
  // The clock starts at width - 157, which is 19 characters of 8 pixels plus a margin of 5, but
  // not left of 0: 1920 gives 1763, 158 gives 1, and 157 and the narrower widths here give 0.
  struct Case {
    int width;
    int clockX;
  } cases[] = {{1920, 1763}, {640, 483}, {158, 1}, {157, 0}, {100, 0}, {0, 0}};
  writeConfig(config(u"AB"));
  for (auto& c : cases) {
    Slots s;
    ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, c.width), 2);
    ASSERT_NE(s.a[0].region, nullptr);
    ASSERT_NE(s.a[1].region, nullptr);
    EXPECT_EQ(s.a[2].region, nullptr);
    EXPECT_EQ(s.a[0].region->x, 5);
    EXPECT_EQ(s.a[0].region->y, 10);
    EXPECT_EQ(textOf(*s.a[0].region), u"AB");
    EXPECT_EQ(s.a[1].region->x, c.clockX) << c.width;
    EXPECT_EQ(s.a[1].region->y, 10);
    // The clock region's text lists the characters it needs glyphs for, not a time: ten digits,
    // blank, slash, colon and '?' make 14. The time itself is passed in when drawing.
    EXPECT_EQ(textOf(*s.a[1].region), u"0123456789 /:?");
    EXPECT_EQ(s.a[1].region->text_len, 14);
  }
}

TEST_F(OsdRegion, MissingOrShortConfigGivesNoOverlay) {
  Slots s;
  EXPECT_EQ(Qel_OSD_LoadAttrs(s.a, 640), -1);
  writeConfig(config(u"AB"), OSD_CONFIG_SIZE - 1);
  EXPECT_EQ(Qel_OSD_LoadAttrs(s.a, 640), -1);
  EXPECT_EQ(s.a[0].region, nullptr);
  EXPECT_EQ(s.a[1].region, nullptr);
}

// The region is created only when its text and length field agree, and a
// text never counts more than 64 characters.
TEST_F(OsdRegion, CreateChecksTheText) {
  struct Case {
    const char* what;
    std::u16string text;
    int len;
    int glyphs;  // -1: not created
  } cases[] = {
      {"matching", u"AB", 2, 2},
      {"length field too long", u"AB", 3, -1},
      {"length field too short", u"AB", 1, -1},
      {"empty", u"", 0, -1},
      {"CJK", u"A\u4E2D", 2, 2},
      {"all 64 used", std::u16string(64, u'A'), 64, 64},
      {"length field over 64", std::u16string(64, u'A'), 65, -1},
      {"not in the font", u"AZ", 2, 2},
  };
  for (auto& c : cases) {
    OSD_Config cfg = config(u"");
    setText(cfg.region[0], c.text, c.len);
    writeConfig(cfg);
    Slots s;
    ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, 640), 2);
    s.size(640, 480);
    Qel_OSD_Handle text = Qel_OSD_create(&s.a[0]);
    Qel_OSD_Handle clock = Qel_OSD_create(&s.a[1]);
    ASSERT_NE(clock, nullptr) << c.what;  // the clock does not depend on the text
    EXPECT_EQ(clock->font_table_size, 14);
    if (c.glyphs < 0) {
      EXPECT_EQ(text, nullptr) << c.what;
    } else {
      ASSERT_NE(text, nullptr) << c.what;
      EXPECT_EQ(text->font_table_size, c.glyphs) << c.what;
    }
    Qel_OSD_close(text);
    Qel_OSD_close(clock);
  }
}

// An enabled region without a font gets no handle, while a disabled one gets a handle with an
// empty glyph table, so a null handle does not simply mean a region that is switched off.
TEST_F(OsdRegion, MissingFontLeavesEnabledRegionsOut) {
  std::filesystem::remove(cfgPath("unicode.font"));
  writeConfig(config(u"AB", true, false));
  Slots s;
  ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, 640), 2);
  s.size(640, 480);
  EXPECT_EQ(Qel_OSD_create(&s.a[0]), nullptr);
  Qel_OSD_Handle clock = Qel_OSD_create(&s.a[1]);  // disabled: no glyphs needed
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->font_table_size, 0);
  Qel_OSD_close(clock);
}

// The user text at (5, 10), the clock flush with the right edge less 5;
// ASCII advances 8, CJK 16; a disabled region draws nothing.
TEST_F(OsdRegion, DrawsTextAndClockInPlace) {
  struct Case {
    bool textOn, clockOn;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (auto& c : cases) {
    writeConfig(config(u"A\u4E2DB", c.textOn, c.clockOn));
    Slots s;
    const int w = 320, h = 64;
    ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, w), 2);
    s.size(w, h);
    Qel_OSD_Handle text = Qel_OSD_create(&s.a[0]);
    Qel_OSD_Handle clock = Qel_OSD_create(&s.a[1]);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(clock, nullptr);
    std::vector<uint8_t> pic(w * h * 3 / 2, 0);
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so this is 1 January 2024; the day
    // counts from 1 and has to be set.
    t.tm_year = 124;
    t.tm_mday = 1;
    uint16_t clockText[OSD_TEXT_MAX];
    OSD_FormatClock(&t, clockText);
    // A null text draws the region's own text; the clock gets the formatted time instead.
    EXPECT_EQ(OSD_Str2Stream(text, nullptr, pic.data()), 0);
    EXPECT_EQ(OSD_Str2Stream(clock, clockText, pic.data()), 0);

    auto lit = [&](int x0, int x1) {  // lit pixels in columns [x0, x1) of rows 10..25
      int n = 0;
      for (int y = 10; y < 26; y++)
        for (int x = x0; x < x1; x++) n += pic[y * w + x] == 255;
      return n;
    };
    int total = 0;
    for (int i = 0; i < w * h; i++) total += pic[i] != 0;
    // 'A', the CJK character and 'B' are 8 + 16 + 8 = 32 pixels wide and 16 high, hence columns 5
    // to 36; the clock takes 19 * 8 = 152 columns.
    const int textPx = c.textOn ? 32 * 16 : 0;
    const int clockPx = c.clockOn ? 152 * 16 : 0;
    EXPECT_EQ(lit(5, 37), textPx);
    EXPECT_EQ(lit(w - 157, w - 5), clockPx);
    EXPECT_EQ(total, textPx + clockPx);
    for (size_t i = w * h; i < pic.size(); i++) ASSERT_EQ(pic[i], 0);
    Qel_OSD_close(text);
    Qel_OSD_close(clock);
  }
}

// A text longer than 64 characters stops at 64; a text past the right edge is
// cut at the edge.
TEST_F(OsdRegion, DrawsAtMost64CharactersAndClipsTheLine) {
  writeConfig(config(std::u16string(64, u'A'), true, false));
  Slots s;
  // Room for 70 characters after the margin, so it is the limit of 64 and not the picture edge
  // that ends the line.
  const int w = 5 + 70 * 8, h = 32;
  ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, w), 2);
  s.size(w, h);
  Qel_OSD_Handle text = Qel_OSD_create(&s.a[0]);
  ASSERT_NE(text, nullptr);
  std::vector<uint16_t> longText(80, 'A');
  std::vector<uint8_t> pic(w * h * 3 / 2, 0);
  ASSERT_EQ(OSD_Str2Stream(text, longText.data(), pic.data()), 0);
  int lit = 0;
  for (int x = 0; x < w; x++) lit += pic[10 * w + x] == 255;
  EXPECT_EQ(lit, 64 * 8);
  Qel_OSD_close(text);

  // The same text on a picture 100 pixels wide and 20 high.
  Slots narrow;
  ASSERT_EQ(Qel_OSD_LoadAttrs(narrow.a, 100), 2);
  narrow.size(100, 20);
  text = Qel_OSD_create(&narrow.a[0]);
  ASSERT_NE(text, nullptr);
  // 64 guard bytes on each side of the picture hold 0x5A; a write just before the first or past
  // the last picture byte changes them.
  std::vector<uint8_t> small(64 + 100 * 20 * 3 / 2 + 64, 0x5A);
  uint8_t* y = small.data() + 64;
  memset(y, 0, 100 * 20 * 3 / 2);
  ASSERT_EQ(OSD_Str2Stream(text, nullptr, y), 0);
  int drawn = 0;
  for (int i = 0; i < 100 * 20; i++) drawn += y[i] == 255;
  // The text would be 512 pixels wide and 16 high, but from (5, 10) only 95 columns and 10 rows
  // are left, which gives 950 pixels.
  EXPECT_EQ(drawn, (100 - 5) * (20 - 10));
  for (int i = 0; i < 10 * 100; i++) ASSERT_EQ(y[i], 0) << i;  // rows above: nothing wrapped
  for (int i = 100 * 20; i < 100 * 30; i++) ASSERT_EQ(y[i], 0) << i;  // chroma untouched
  for (int i = 0; i < 64; i++) {
    ASSERT_EQ(small[i], 0x5A);
    ASSERT_EQ(small[small.size() - 1 - i], 0x5A);
  }
  Qel_OSD_close(text);
}

TEST_F(OsdRegion, InvalidArguments) {
  uint8_t pic[16] = {};
  EXPECT_EQ(OSD_Str2Stream(nullptr, nullptr, pic), -1);
  EXPECT_EQ(Qel_OSD_close(nullptr), 0);
  EXPECT_EQ(Qel_OSD_create(nullptr), nullptr);
  Qel_OSD_Attrs empty{};
  EXPECT_EQ(Qel_OSD_create(&empty), nullptr);
  writeConfig(config(u"A"));
  Slots s;
  ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, 64), 2);
  s.size(64, 32);
  Qel_OSD_Handle h = Qel_OSD_create(&s.a[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OSD_Str2Stream(h, nullptr, nullptr), -1);
  Qel_OSD_close(h);
}

// The reload cycle of the capture thread: close, reload, re-create. Region
// copies are released each time (the sanitizer build reports any leak), also
// when the slots are reloaded without being cleared first.
TEST_F(OsdRegion, ReloadReleasesEverything) {
  Slots s;
  for (int round = 0; round < 4; round++) {
    // Odd rounds load over the slots the round before left filled; even rounds start from new or
    // freed ones. Round 2 switches the clock off, so slot 1 gets no handle.
    writeConfig(config(round % 2 ? u"AB" : u"C", true, round != 2));
    ASSERT_EQ(Qel_OSD_LoadAttrs(s.a, 640), 2);
    s.size(640, 480);
    Qel_OSD_Handle h[OSD_SLOT_COUNT] = {};
    for (int i = 0; i < OSD_SLOT_COUNT; i++)
      if (s.a[i].region && s.a[i].region->enable) h[i] = Qel_OSD_create(&s.a[i]);
    EXPECT_NE(h[0], nullptr);
    EXPECT_EQ(h[1] != nullptr, round != 2);
    for (auto& o : h) Qel_OSD_close(o);
    if (round % 2) Qel_OSD_FreeAttrs(s.a);
  }
  std::filesystem::remove(cfgPath("osd.config"));
  EXPECT_EQ(Qel_OSD_LoadAttrs(s.a, 640), -1);  // a failed reload releases the old copies too
  EXPECT_EQ(s.a[0].region, nullptr);
}
