#include "encode_vga_h264/edid_image.h"

#include <unistd.h>

#include "common/edid_block.h"
#include "common/err_line.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/receiver_fixes.h"

// The built-in EDID images. Each is an EDID 1.3 base block and a CEA-861
// revision 3 extension; they differ in the preferred timing and the list of
// standard timings. Built at compile time so that the checksums are right.
namespace {

struct Dtd {
  int pixelClockKhz;
  int hActive, hBlank, hFront, hSync;
  int vActive, vBlank, vFront, vSync;
  bool interlaced;
  bool hPositive, vPositive;
};

// Image size 520 x 320 mm.
constexpr void put_dtd(uint8_t* d, const Dtd& t) {
  const uint8_t flags = static_cast<uint8_t>((t.interlaced ? 0x80 : 0) | 0x18 | (t.vPositive ? 0x04 : 0) |
                                             (t.hPositive ? 0x02 : 0));
  edid_put_dtd(d, {t.pixelClockKhz / 10, t.hActive, t.hBlank, t.hFront, t.hSync, t.vActive, t.vBlank, t.vFront,
                   t.vSync, 520, 320, flags});
}

// Standard timings: up to 8 pairs of bytes; the rest "unused" (01 01).
struct StdTimings {
  uint8_t b[16];
};

constexpr EdidImage make_edid(const char* name, int width, const Dtd& preferred, const StdTimings& st) {
  EdidImage img{};
  uint8_t* e = img.edid;
  edid_put_header(e);
  e[10] = 0x00;  // product code 0x2400, little-endian
  e[11] = 0x24;
  // Serial number 0 (bytes 12-15 stay zero); week 33 of 2013.
  e[16] = 33;
  e[17] = 2013 - 1990;
  e[18] = 1;  // EDID 1.3
  e[19] = 3;
  e[20] = 0x80;  // digital input
  e[21] = 52;    // screen 52 x 32 cm
  e[22] = 32;
  e[23] = 120;   // gamma 2.2
  e[24] = 0x0E;  // RGB colour, sRGB, preferred timing in the first descriptor
  const uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  for (int i = 0; i < 10; i++) e[25 + i] = chroma[i];
  e[35] = 0x21;  // 640x480@60, 800x600@60
  e[36] = 0x08;  // 1024x768@60
  e[37] = 0x00;
  for (int i = 0; i < 16; i++) e[38 + i] = st.b[i];
  put_dtd(e + 54, preferred);
  edid_put_text(e + 72, 0xFC, "QEL_HDMI");
  edid_put_text(e + 90, 0xFF, "0000000000001");
  // Range limits: 55-75 Hz vertical, 15-83 kHz horizontal, 170 MHz.
  edid_put_range_limits(e + 108, 55, 75, 15, 83, 170 / 10);
  e[126] = 1;  // one extension block
  edid_put_checksum(e);

  // CEA-861 extension.
  uint8_t* c = e + 128;
  c[0] = 0x02;
  c[1] = 0x03;
  c[3] = 0xF1;  // underscan, basic audio, YCbCr 4:4:4 and 4:2:2, one native timing
  int p = 4;
  const uint8_t vics[10] = {4 | 0x80, 5, 19, 20, 1, 2, 3, 17, 18, 16};
  c[p++] = static_cast<uint8_t>((2 << 5) | 10);  // video data block
  for (uint8_t v : vics) c[p++] = v;
  c[p++] = static_cast<uint8_t>((1 << 5) | 3);  // audio: LPCM, 2 channels, 32/44.1/48 kHz, 16/20/24 bit
  c[p++] = (1 << 3) | 1;
  c[p++] = 0x07;
  c[p++] = 0x07;
  c[p++] = static_cast<uint8_t>((4 << 5) | 3);  // speakers: front left/right
  c[p++] = 0x01;
  c[p++] = 0x00;
  c[p++] = 0x00;
  c[p++] = static_cast<uint8_t>((3 << 5) | 5);  // HDMI vendor block, physical address 1.0.0.0
  c[p++] = 0x03;
  c[p++] = 0x0C;
  c[p++] = 0x00;
  c[p++] = 0x10;
  c[p++] = 0x00;
  c[2] = static_cast<uint8_t>(p);
  const Dtd cea[5] = {
      {148500, 1920, 280, 88, 44, 1080, 45, 4, 5, false, true, true},  // 1080p60
      {74250, 1920, 280, 88, 44, 540, 22, 2, 5, true, true, true},     // 1080i60
      {74250, 1280, 370, 110, 40, 720, 30, 5, 5, false, true, true},   // 720p60
      {74250, 1920, 720, 528, 44, 540, 22, 2, 5, true, true, true},    // 1080i50
      {27000, 720, 144, 12, 64, 576, 49, 5, 5, false, false, false},   // 576p50
  };
  for (const Dtd& t : cea) {
    put_dtd(c + p, t);
    p += 18;
  }
  edid_put_checksum(c);

  for (int i = 0; name[i] && i < 19; i++) img.name[i] = name[i];
  img.kind = 1;
  img.width = width;
  return img;
}

constexpr Dtd kDtd1920x1200{154000, 1920, 160, 48, 32, 1200, 35, 3, 6, false, true, false};
constexpr Dtd kDtd1024x768{65000, 1024, 320, 24, 136, 768, 38, 3, 6, false, false, false};
constexpr Dtd kDtd1280x960{85250, 1280, 160, 48, 32, 960, 40, 3, 4, false, true, false};

// Standard timing bytes: (width / 8 - 31), aspect in bits 7-6 (00 16:10,
// 01 4:3, 10 5:4, 11 16:9) and refresh - 60 in bits 5-0.
constexpr StdTimings kSt1920x1200{{0xD1, 0x00, 0xB3, 0x00, 0xA9, 0x40, 0x95, 0x00, 0x81, 0x80, 0x81, 0x40, 0x81,
                                   0xC0, 0x61, 0x40}};
constexpr StdTimings kSt1024x768{{0x61, 0x40, 0x45, 0x40, 0x81, 0x40, 0x81, 0x80, 0x81, 0xC0, 0x01, 0x01, 0x01,
                                  0x01, 0x01, 0x01}};
constexpr StdTimings kSt1280x960{{0x81, 0x40, 0x61, 0x40, 0x81, 0x80, 0x81, 0xC0, 0x45, 0x40, 0x01, 0x01, 0x01,
                                  0x01, 0x01, 0x01}};

}  // namespace

const EdidImage edid_data[EDID_IMAGE_COUNT] = {
    make_edid("HDMI_1920X1200", 1920, kDtd1920x1200, kSt1920x1200),
    make_edid("HDMI_1024X768", 1024, kDtd1024x768, kSt1024x768),
    make_edid("HDMI_1280X960", 1280, kDtd1280x960, kSt1280x960),
};

int capture_edid_image(int videoStd) {
  Int32 w = 0, hgt = 0;  // an unknown size chooses the 1024x768 image
  if (VideoStd_getResolution(static_cast<VideoStd_Type>(videoStd), &w, &hgt) < 0) {
    QEL_ERR("Failed to calculate resolution of video standard\n");
    hgt = 0;
  }
  return hgt == 1200 ? EDID_IMAGE_1920X1200 : EDID_IMAGE_1024X768;
}

int capture_write_edid(Capture_Handle h, int gpioFd, int videoStd) {
  const EdidImage& img = edid_data[capture_edid_image(videoStd)];
  int ret = 0;
  capture_gpio_set(gpioFd, CAPTURE_GPIO_EDID_WE, 1);
  for (int i = 0; i < 256; i++) {
    if (Capture_seti2cReg(h, ADV7441_EDID_ADDR, i, img.edid[i]) < 0) ret = -1;
    usleep(5000);  // the EDID RAM takes its time per byte
  }
  capture_gpio_set(gpioFd, CAPTURE_GPIO_EDID_WE, 0);
  return ret;
}
