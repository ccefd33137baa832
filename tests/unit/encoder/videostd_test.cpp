#include <gtest/gtest.h>

#include <string>

#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/stdtab.h"

TEST(GetVideoStd, NamesResolveToTheFirstMatchingRow) {
  struct { const char* name; int board; int value; const char* shortName; } cases[] = {
      {"XGA", 3, 18, "XGA"},
      {"VGA", 3, 1, "CIF"},  // the first row whose long name begins "VGA"
      {"HDMI_1920x1080_60Hz", 1, 41, "HDMI1080P"},
      {"HDMI_1080P_60", 1, 84, "HDMI_1080P_60"},
      {"HDVI_1280x1024_75Hz", 1, 157, "HDVI_SXGA_75"},
      {"1080P25", 3, 0, "AUTO DETECT"},
      {"1080P30", 3, 0, "AUTO DETECT"},
      {"HDVI_1920x1080p_25Hz", 1, 70, "HDVI_AUTO DETECT"},
      {"hdmi_1920x1080_60hz", 1, 0, "AUTO DETECT"},  // case-sensitive
      {"HDMI_unknown", 1, 70, "HDMI_AUTO DETECT"},
      {"SDIA_unknown", 7, 104, "SDIA_AUTO DETECT"},
      {"SDIV_unknown", 3, 104, "SDIV_AUTO DETECT"},
      {"whatever", 7, 104, "SDIV_AUTO DETECT"},  // board 7: every unknown name is SDI
      {"", 3, 1, "CIF"},
      {"XGA 60Hz", 3, 0, "AUTO DETECT"},
      {"SDIV_1280x720_60Hz", 7, 109, "SDIV_WXGAIV_60"},
      {"SDIV_1280x720p_60Hz", 7, 148, "SDIV_720P_60"},
      {"HDMI_1280x720_50Hz", 1, 40, "HDMI_WXGAIV_50"},
  };
  for (auto& c : cases) {
    int v = -7;
    const char* sn = nullptr;
    EXPECT_EQ(get_videostd(c.name, &v, &sn, c.board), c.value) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
    ASSERT_NE(sn, nullptr);
    EXPECT_STREQ(sn, c.shortName) << c.name;
  }
}

TEST(GetVideoStd, EveryRowValueHasASizeOrIsAutoOrCustom) {
  for (int i = 0; i < stdtab_count; i++) {
    int v = stdtab[i].value;
    Int32 w = 0, h = 0;
    bool sized = VideoStd_getResolution(static_cast<VideoStd_Type>(v), &w, &h) == 0;
    EXPECT_TRUE(sized || VideoStd_isAuto(v) || VideoStd_isCustom(v) ||
                v == 11 || v == 42 || v == 55 || v == 56 || v == 57 || v == 64 || v == 142)
        << stdtab[i].shortName;
  }
}

TEST(VideoStdResolution, TableAndCustomSize) {
  struct { int std; int rc; Int32 w, h; } cases[] = {
      {114, 0, 1440, 912}, {11, -5, 0, 0}, {17, 0, 800, 608}, {41, 0, 1920, 1088}, {34, 0, 1920, 1200},
      {0, -5, 0, 0}, {154, -5, 0, 0}, {159, -5, 0, 0}, {-1, -5, 0, 0}, {2, 0, 352, 240},
  };
  for (auto& c : cases) {
    Int32 w = 0, h = 0;
    EXPECT_EQ(VideoStd_getResolution(static_cast<VideoStd_Type>(c.std), &w, &h), c.rc) << c.std;
    EXPECT_EQ(w, c.w) << c.std;
    EXPECT_EQ(h, c.h) << c.std;
  }
  ASSERT_EQ(VideoStd_setCustom(1000, 700), 0);
  Int32 w = 0, h = 0;
  ASSERT_EQ(VideoStd_getResolution(VideoStd_CUSTOM, &w, &h), 0);
  EXPECT_EQ(w, 1008);
  EXPECT_EQ(h, 704);
  EXPECT_EQ(VideoStd_setCustom(-1, 600), -1);
  ASSERT_EQ(VideoStd_getResolution(VideoStd_SDI_CUSTOM, &w, &h), 0);
  EXPECT_EQ(w, 1008);
  EXPECT_EQ(h, 704);
}
