/*
 * Pins the stored form of the OSD settings byte by byte. One test decodes a patterned image,
 * compares chosen fields of the two regions with values assembled from the same bytes, then
 * encodes the result and expects the identical image. The other goes from struct to bytes with a
 * negative and a two-byte value, and has an image one byte short refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/osd_config.h"

// Every field at its byte offset, little-endian, in both regions.
TEST(OsdConfig, FieldsSitAtTheirOffsets) {
  uint8_t img[OSD_CONFIG_SIZE];
  // A step of 7 gives neighbouring bytes different values, so a field read from the wrong place
  // shows.
  for (size_t i = 0; i < sizeof img; i++) img[i] = static_cast<uint8_t>(i * 7 + 3);
  struct Case {
    const char* what;
    size_t offset;
    std::function<int64_t(const OSD_Config&)> field;
    int width;
  } cases[] = {
      {"text.enable", 8 + 4, [](const OSD_Config& c) { return c.region[0].enable; }, 4},
      {"text.x", 8 + 12, [](const OSD_Config& c) { return c.region[0].x; }, 4},
      {"text.y", 8 + 16, [](const OSD_Config& c) { return c.region[0].y; }, 4},
      {"text.text[0]", 8 + 20, [](const OSD_Config& c) { return c.region[0].text[0]; }, 2},
      {"text.text[63]", 8 + 146, [](const OSD_Config& c) { return c.region[0].text[63]; }, 2},
      {"text.text_len", 8 + 148, [](const OSD_Config& c) { return c.region[0].text_len; }, 4},
      {"clock.enable", 188 + 4, [](const OSD_Config& c) { return c.region[1].enable; }, 4},
      {"clock.text[1]", 188 + 22, [](const OSD_Config& c) { return c.region[1].text[1]; }, 2},
      {"clock.text_len", 188 + 148, [](const OSD_Config& c) { return c.region[1].text_len; }, 4},
  };
  OSD_Config cfg;
  ASSERT_EQ(osd_config_decode(img, sizeof img, &cfg), 0);
  for (auto& c : cases) {
    uint32_t v = 0;
    for (int i = 0; i < c.width; i++) v |= uint32_t(img[c.offset + i]) << (8 * i);
    // Four-byte fields are signed and text units are not, so only the former are sign-extended.
    int64_t want = c.width == 4 ? int64_t(int32_t(v)) : int64_t(v);
    EXPECT_EQ(c.field(cfg), want) << c.what;
  }
  // Unread bytes travel unchanged: the supervisor hands the file back as stored.
  uint8_t out[OSD_CONFIG_SIZE];
  osd_config_encode(cfg, out);
  EXPECT_EQ(memcmp(out, img, sizeof img), 0);
}

TEST(OsdConfig, NegativeValuesAndShortImages) {
  OSD_Config cfg{};
  cfg.region[1].x = -157;
  cfg.region[0].text[0] = 0x4E2D;
  uint8_t img[OSD_CONFIG_SIZE];
  osd_config_encode(cfg, img);
  // -157 is 0xFFFFFF63: low byte first at 188 + 12, top byte at 188 + 15.
  EXPECT_EQ(img[188 + 12], 0x63);
  EXPECT_EQ(img[188 + 15], 0xFF);
  EXPECT_EQ(img[8 + 20], 0x2D);
  EXPECT_EQ(img[8 + 21], 0x4E);
  OSD_Config back;
  ASSERT_EQ(osd_config_decode(img, sizeof img, &back), 0);
  EXPECT_EQ(back.region[1].x, -157);
  EXPECT_EQ(osd_config_decode(img, OSD_CONFIG_SIZE - 1, &back), -1);
}
