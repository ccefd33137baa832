#include "encode_vga_h264/capture_thread.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/dynamic_thread.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/osd.h"
#include "platform/board/i2c_if.h"
#include "platform/dmai/buftab.h"
#include "platform/sys/dev_fd.h"
#include "platform/sys/sys_dev.h"

Capture_Handle hCapture = nullptr;
std::atomic<int32_t> forecerun{0};

// ---------------------------------------------------------------------------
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

constexpr void put_dtd(uint8_t* d, const Dtd& t) {
  int clk = t.pixelClockKhz / 10;
  d[0] = static_cast<uint8_t>(clk & 0xFF);
  d[1] = static_cast<uint8_t>(clk >> 8);
  d[2] = static_cast<uint8_t>(t.hActive & 0xFF);
  d[3] = static_cast<uint8_t>(t.hBlank & 0xFF);
  d[4] = static_cast<uint8_t>(((t.hActive >> 8) << 4) | (t.hBlank >> 8));
  d[5] = static_cast<uint8_t>(t.vActive & 0xFF);
  d[6] = static_cast<uint8_t>(t.vBlank & 0xFF);
  d[7] = static_cast<uint8_t>(((t.vActive >> 8) << 4) | (t.vBlank >> 8));
  d[8] = static_cast<uint8_t>(t.hFront & 0xFF);
  d[9] = static_cast<uint8_t>(t.hSync & 0xFF);
  d[10] = static_cast<uint8_t>(((t.vFront & 0x0F) << 4) | (t.vSync & 0x0F));
  d[11] = static_cast<uint8_t>(((t.hFront >> 8) << 6) | ((t.hSync >> 8) << 4) | ((t.vFront >> 4) << 2) |
                               (t.vSync >> 4));
  // Image size 520 x 320 mm, no border.
  d[12] = 520 & 0xFF;
  d[13] = 320 & 0xFF;
  d[14] = static_cast<uint8_t>(((520 >> 8) << 4) | (320 >> 8));
  d[15] = 0;
  d[16] = 0;
  d[17] = static_cast<uint8_t>((t.interlaced ? 0x80 : 0) | 0x18 | (t.vPositive ? 0x04 : 0) |
                               (t.hPositive ? 0x02 : 0));
}

constexpr void put_text_descriptor(uint8_t* d, uint8_t tag, const char* text) {
  d[0] = d[1] = d[2] = 0;
  d[3] = tag;
  d[4] = 0;
  int i = 0;
  for (; text[i] && i < 13; i++) d[5 + i] = static_cast<uint8_t>(text[i]);
  if (i < 13) d[5 + i++] = 0x0A;
  for (; i < 13; i++) d[5 + i] = 0x20;
}

constexpr void put_checksum(uint8_t* block) {
  unsigned sum = 0;
  for (int i = 0; i < 127; i++) sum += block[i];
  block[127] = static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

// Standard timings: up to 8 pairs of bytes; the rest "unused" (01 01).
struct StdTimings {
  uint8_t b[16];
};

constexpr EdidImage make_edid(const char* name, int width, const Dtd& preferred, const StdTimings& st) {
  EdidImage img{};
  uint8_t* e = img.edid;
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 0; i < 8; i++) e[i] = header[i];
  // Manufacturer "QEL": three 5-bit letters, big-endian.
  constexpr unsigned id = ((('Q' - '@') & 0x1F) << 10) | ((('E' - '@') & 0x1F) << 5) | (('L' - '@') & 0x1F);
  e[8] = static_cast<uint8_t>(id >> 8);
  e[9] = static_cast<uint8_t>(id & 0xFF);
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
  put_text_descriptor(e + 72, 0xFC, "QEL_HDMI");
  put_text_descriptor(e + 90, 0xFF, "0000000000001");
  // Range limits: 55-75 Hz vertical, 15-83 kHz horizontal, 170 MHz.
  uint8_t* r = e + 108;
  r[0] = r[1] = r[2] = 0;
  r[3] = 0xFD;
  r[4] = 0;
  r[5] = 55;
  r[6] = 75;
  r[7] = 15;
  r[8] = 83;
  r[9] = 170 / 10;
  r[10] = 0x00;
  r[11] = 0x0A;
  for (int i = 12; i < 18; i++) r[i] = 0x20;
  e[126] = 1;  // one extension block
  put_checksum(e);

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
  put_checksum(c);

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

// ---------------------------------------------------------------------------

int64_t capture_frame_period(int frameRateX1000) {
  if (frameRateX1000 <= 0) return 0;
  return static_cast<int64_t>((1000.0 / frameRateX1000) * 1000000.0);
}

int capture_refresh_variant(int s, int lum) {
  if (lum == 75) {
    switch (s) {
      case 18: s = 37; break;
      case 19: s = 38; break;
      case 20: s = 43; break;
      case 22: s = 44; break;
      case 23: s = 45; break;
      case 24: s = 46; break;
      case 25: s = 47; break;
      case 29: s = 51; break;
      default: break;
    }
  }
  if (lum == 85) {
    switch (s) {
      case 20: s = 58; break;
      case 22: s = 59; break;
      case 23: s = 60; break;
      case 24: s = 61; break;
      case 26: s = 63; break;
      case 28: s = VideoStd_CUSTOM; break;
      default: break;
    }
  }
  return s;
}

int capture_custom_kind(int s) { return VideoStd_isCustom(s) ? s : static_cast<int>(VideoStd_CUSTOM); }

int set_customstd(void) {
  const capture_customer_param def{1024, 768, 60, 65000000, 1344, 805, 0, 0, 0, 0, 0, 0, 0};
  capture_customer_param cparam = def;
  int ret = 0;
  UniqueFd fd(open(qel_path(CUSTOMSTD_CFG_PATH).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    QEL_ERR("capture: in set_customstd() open customstd.ini error");
    ret = -1;
  } else {
    capture_customer_param fromFile{};
    size_t got = 0;
    while (got < sizeof fromFile) {
      ssize_t r = read(fd.get(), reinterpret_cast<char*>(&fromFile) + got, sizeof fromFile - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != sizeof fromFile) {
      QEL_ERR("capture: in set_customstd() read cparam error, size=%d, read_len=%d\n",
              static_cast<int>(sizeof fromFile), static_cast<int>(got));
      ret = -1;
    } else {
      cparam = fromFile;
    }
  }
  printf("capture: %u %u %d %u %hu %hu %hd %hd,  %d %hd %hd %hd %hd\n", cparam.width, cparam.height,
         cparam.framerate, cparam.pixelClock, cparam.lineClock, cparam.lineCounter, cparam.offset_horizontal,
         cparam.offset_vertical, cparam.type, cparam.blocklength, cparam.lines_vs, cparam.lines_field,
         cparam.fieldlength);
  // The saved timing comes from a tool over the network: only values the
  // capture side can run are handed to the driver.
  if (ret == 0 && (!customstd_valid(&cparam) || Capture_setCustomerVideoStd(nullptr, &cparam) < 0)) {
    QEL_ERR("capture: set custom videoStd failed\n");
    ret = -1;
  }
  if (ret != 0) {
    cparam = def;
    Capture_setCustomerVideoStd(nullptr, &cparam);
  }
  printf("capture: set_customstd() return %d\n", ret);
  return ret;
}

namespace {
constexpr int kMaxWidth = Capture_MAX_WIDTH;
constexpr int kMaxHeight = Capture_MAX_HEIGHT;

// Rounds up to a multiple of 32 without overflowing; -1 when out of range.
int round_up(int v, int m) { return v > INT_MAX - (m - 1) ? -1 : (v + m - 1) / m * m; }
}  // namespace

int capture_picture_size(int videoStd, int cfgW, int cfgH, int* width, int* height) {
  Int32 stdW = 0, stdH = 0;
  if (cfgW > 0 && cfgH > 0) {
    if (VideoStd_getResolution(static_cast<VideoStd_Type>(videoStd), &stdW, &stdH) < 0) {
      QEL_ERR("Failed to calculate resolution of video standard\n");
      return -1;
    }
    if (cfgW > stdW && cfgH > stdH)
      printf("User resolution (%ldx%ld) larger than detected (%ldx%ld)\n", static_cast<long>(cfgW),
             static_cast<long>(cfgH), static_cast<long>(stdW), static_cast<long>(stdH));
    int w = round_up(cfgW, 32);
    int h = cfgH / 16 * 16;
    // A size the buffers cannot hold (a height under 16 lines, or beyond
    // what the capture port delivers) would size buffers of nothing or
    // overflow: the standard's own size is used instead.
    if (w > 0 && w <= kMaxWidth && h > 0 && h <= kMaxHeight) {
      *width = w;
      *height = h;
      printf("capture: imageWidth=%d, imageHeight=%d\n", w, h);
      return 0;
    }
    QEL_ERR("capture: configured picture size %dx%d is not usable, using the standard's size\n", cfgW, cfgH);
  }
  BufferGfx_Dimensions dim{};
  if (BufferGfx_calcDimensions(static_cast<VideoStd_Type>(videoStd), ColorSpace_YUV420PSEMI, &dim) < 0 ||
      dim.width <= 0 || dim.height <= 0 || dim.width > kMaxWidth || dim.height > kMaxHeight) {
    QEL_ERR("Failed to calculate Buffer dimensions\n");
    return -1;
  }
  *width = round_up(dim.width, 32);
  *height = round_up(dim.height, 16);
  printf("capture: imageWidth=%d, imageHeight=%d\n", *width, *height);
  return 0;
}

int capture_gpio_set(int fd, uint32_t pin, uint32_t value) {
  if (fd < 0) return -1;
  gpio_line line{pin, value};
  return sys_ioctl(fd, GPIO_SET_LINE, &line);
}

// ---------------------------------------------------------------------------
// Receiver fixes.
namespace {

int rx_write(Capture_Handle h, int reg, int val) { return Capture_seti2cReg(h, ADV7441_I2C_ADDR, reg, val); }

int rx_write_all(Capture_Handle h, const uint8_t (*rows)[2], int n) {
  int ret = 0;
  for (int i = 0; i < n; i++)
    if (rx_write(h, rows[i][0], rows[i][1]) < 0) ret = -1;
  return ret;
}

bool is_hdmi_kind(int s) { return s == 40 || s == 41 || s == 42 || (s >= 70 && s <= 103) || s == 154; }

int adv7441_hdmi50Hz_redscreen_debug(Capture_Handle h) {
  int val = 0;
  if (Capture_geti2cReg(h, ADV7441_I2C_ADDR, 0x06, &val) < 0) {
    QEL_ERR("Get Bluesreen Register Failed");
    return -1;
  }
  printf("Get Bluesreen Register Success:buf[2]=0x%02x, ", val);
  int nv = (val & ~0xC0) | 0x20;
  printf("change to 0x%02x\n", nv);
  return rx_write(h, 0x06, nv);
}

int adv7441_set_bluescreen(Capture_Handle h, int isHdmi, int flag) {
  int reg = isHdmi ? 0xBA : 0x87;
  int bit = isHdmi ? 0x01 : 0x40;
  int val = 0;
  if (Capture_geti2cReg(h, ADV7441_I2C_ADDR, reg, &val) < 0) {
    QEL_ERR("Get Bluesreen Register Failed");
    return -1;
  }
  int nv = flag != 2 ? (val | 0x02 | bit) : (val & ~bit);
  printf("change[0x%02x] to 0x%02x flag=%d is_hdmi=%d\n", reg, nv, flag, isHdmi);
  return rx_write(h, reg, nv);
}

void report(int r, const char* ok, const char* bad) {
  if (r == 0) printf("%s", ok);
  else QEL_ERR("%s", bad);
}

int fix_hdmi_receiver(Capture_Handle h, const CaptureFixArgs* a) {
  int s = a->videoStd;
  int hdmi = is_hdmi_kind(s) ? 1 : 0;
  if (hdmi) rx_write(h, 0x73, 0xD0);
  if (a->customKind == VideoStd_HDMI_CUSTOM) rx_write(h, 0x05, 0x06);
  if (s == 157) rx_write(h, 0xF4, 0x3A);
  if (s == 72 || s == 73 || s == 102) {
    rx_write(h, 0xB3, 0x42);
    printf("capture: free run threshold set 0x%02x-0x%02x-0x%02x.\n", ADV7441_I2C_ADDR, 0xB3, 0x42);
  }
  if (s == 82) {
    static const uint8_t rows[][2] = {{0x87, 0xE7}, {0x88, 0x08}, {0x8F, 0x01}, {0x90, 0xDD}, {0xAB, 0x3E},
                                      {0xAC, 0x80}, {0x91, 0x10}, {0xF4, 0x3A}, {0x6A, 0x50}};
    rx_write_all(h, rows, 9);
    capture_video_windows win{93, 40, 1600, 900};
    Capture_setVideoWindows(h, &win);
  }
  if (s == 19 || s == 26) rx_write(h, 0x6A, 0x50);
  if (s == 28 || s == 31)
    report(rx_write(h, 0x6A, 0x50), "set adv7441 register for VGA_1080P_60 ripple debug success\n",
           "set adv7441 register for VGA_1080P_60 ripple debug failure");
  if (s == 19 || s == 23)
    report(rx_write(h, 0xF4, 0x2E), "set adv7441 register for VGA_WXGAII_60/VGA_SXGA ripple debug success\n",
           "set adv7441 register for VGA_WXGAII_60/VGA_SXGA ripple debug failure");
  bool name50 = a->videoStdString && strstr(a->videoStdString, "_50");
  if (s == 101 || s == 103 || a->is720p50 || ((s == 40 || s == 74) && name50)) {
    report(adv7441_hdmi50Hz_redscreen_debug(h),
           "set adv7441 register for HDMI 720P50/1080I50/1080P50 redscreen debug success\n",
           "set adv7441 register for HDMI 720P50/1080I50/1080P50 redscreen debug failure");
    if (s == 103) {
      static const uint8_t rows[][2] = {{0x87, 0xE8}, {0x88, 0x98}, {0xAB, 0x46}, {0xAC, 0x40},
                                        {0x8F, 0x01}, {0x90, 0xFD}, {0xF4, 0x2A}};
      rx_write_all(h, rows, 7);
    }
  }
  report(adv7441_set_bluescreen(h, hdmi, a->bluescreen_mode), "set adv7441 register for bluescreen disable success\n",
         "set adv7441 register for bluescreen disable failure");
  if (s == 85) {
    rx_write(h, 0xBA, 0x21);
    printf("capture: hdmi 1920X1200 free run mode set 0x%02x-0x%02x-0x%02x.\n", ADV7441_I2C_ADDR, 0xBA, 0x21);
  }
  return hdmi;
}

void fix_vga_receiver(Capture_Handle h, const CaptureFixArgs* a) {
  int s = a->videoStd;
  if (s == 20 || s == 43 || s == 58)
    report(Capture_setReg(h, 4, 0), "set capture dev register for T410 1600x1200 ripple debug success\n",
           "set capture dev register for T410 1600x1200 ripple debug failure");
  Capture_setLum(h, a->lum);
}

void fix_sdi_receiver(Capture_Handle h, const CaptureFixArgs* a) {
  int s = a->videoStd;
  if (s == 151 || s == 152 || s == 153) {
    Capture_setspiReg(h, 0, 0x0080);
    capture_video_windows win{32, s == 151 ? 2020 : 2680, 0, 0};
    Capture_setVideoWindows(h, &win);
  } else {
    Capture_setspiReg(h, 0, 0);
  }
}

}  // namespace

int capture_board_fixes(Capture_Handle h, const CaptureFixArgs* a) {
  if (!h || !a) return 0;
  switch (a->boardType) {
    case 1:
    case 9: return fix_hdmi_receiver(h, a);
    case 3: fix_vga_receiver(h, a); return 0;
    case 7: fix_sdi_receiver(h, a); return 0;
    default: return 0;
  }
}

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

int set_capdim(Capture_Handle h) {
  if (!h) {
    QEL_ERR("<w>set_capdim params invalid");
    return -1;
  }
  int ret = 0;
  int cur = Capture_getVideoStd(h);
  UniqueFd fd(open(qel_path(CAPTUREDIM_CFG_PATH).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    QEL_ERR("<w>set_capdim open capturedim.cfg failed");
    ret = -1;
  } else {
    // Records of 12 bytes: i32 standard, i16 top, left, width, height.
    uint8_t rec[12];
    for (;;) {
      size_t got = 0;
      while (got < sizeof rec) {
        ssize_t r = read(fd.get(), rec + got, sizeof rec - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got < sizeof rec) break;
      int32_t std;
      uint16_t v[4];
      memcpy(&std, rec, 4);
      memcpy(v, rec + 4, 8);
      if (std != cur) continue;
      printf("top=%d, left=%d, width=%d, height=%d\n", v[0], v[1], v[2], v[3]);
      capture_video_windows win{v[0], v[1], v[2], v[3]};
      if (Capture_setVideoWindows(h, &win) == -1) {
        QEL_ERR("<w>set_capdim Capture_setVideoWindows() failed");
        ret = -1;
      }
      break;
    }
  }
  printf("set_capdim return %d\n", ret);
  return ret;
}

int capture_fifo_poll(int fd) {
  if (fd < 0) return CAPTURE_FIFO_NONE;
  uint8_t buf[sizeof(Fifo_M2S_Msg)];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      printf("capture: read fifo error, ret=%d, fd=%d:%s\n", static_cast<int>(n), fd, strerror(errno));
    return CAPTURE_FIFO_NONE;
  }
  if (n == 0) return CAPTURE_FIFO_NONE;
  if (static_cast<size_t>(n) < sizeof buf) {  // only a whole notice is acted on
    printf("capture:fifomsg sync error,just drop\n");
    return CAPTURE_FIFO_DROPPED;
  }
  Fifo_M2S_Msg head{};
  if (fifo_m2s_decode(buf, sizeof buf, &head, nullptr) == 0) {
    memcpy(&head, buf, sizeof head);  // a type that brings a body: not a notice of ours
    head.type = -1;
  }
  if (!fifo_m2s_magic_is(head, FIFO_M2S_MAGIC_QELH)) {
    printf("capture:fifomsg sync error,just drop\n");
    return CAPTURE_FIFO_DROPPED;
  }
  return head.type == FIFO_M2S_OSD_RELOAD ? CAPTURE_FIFO_RELOAD : CAPTURE_FIFO_NONE;
}

// ---------------------------------------------------------------------------
// The thread.
namespace {


// The four overlay slots and their objects.
struct Overlay {
  Qel_OSD_Attrs attrs[OSD_SLOT_COUNT] = {};
  Qel_OSD_Handle obj[OSD_SLOT_COUNT] = {};

  void load(int width, int height, const char* okLine) {
    if (Qel_OSD_LoadAttrs(attrs, width) < 0) {
      printf("<w>capture:load osd params for osd failed\n");
      return;
    }
    printf("%s\n", okLine);
    for (int i = 0; i < OSD_SLOT_COUNT; i++) {
      if (!attrs[i].region || !attrs[i].region->enable) continue;
      attrs[i].width = width;
      attrs[i].height = height;
      attrs[i].format = OSD_FORMAT_YUV420SEMI;
      obj[i] = Qel_OSD_create(&attrs[i]);
      if (obj[i]) printf("capture: [%d]font_size=%d\n", i, obj[i]->font_table_size);
      else printf("<w>capture: create Qel_OSD_create failed\n");
    }
  }
  // Closes every object and gives the slots' region copies back.
  void close() {
    for (Qel_OSD_Handle& h : obj) {
      Qel_OSD_close(h);
      h = nullptr;
    }
    Qel_OSD_FreeAttrs(attrs);
  }
  void draw(uint8_t* luma) {
    for (int i = 0; i < OSD_SLOT_COUNT; i++) {
      if (!obj[i]) continue;
      uint16_t text[OSD_TEXT_MAX] = {};
      if (i == 1) {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        OSD_FormatClock(&t, text);
      } else if (attrs[i].region) {
        memcpy(text, attrs[i].region->text, sizeof text);
      }
      if (OSD_Str2Stream(obj[i], text, luma) == -1) printf("capture: input osd string error\n");
    }
  }
};

bool is_auto_or_none(int s) { return VideoStd_isAuto(s); }

// Waits for a buffer back from the video thread. Gives up (Dmai_EBUSY) once
// the quit flag is set, so that a peer that stopped without flushing the
// queue cannot hold the capture thread at shutdown.
Int get_returned(Fifo_Handle f, Buffer_Handle* out) {
  for (;;) {
    Ptr p = nullptr;
    Int r = Fifo_getTimeout(f, &p, 100);
    if (r == Dmai_EOK) {
      *out = static_cast<Buffer_Handle>(p);
      return r;
    }
    if (r != Dmai_EBUSY) return r;
    if (gblGetQuit()) return Dmai_EBUSY;
  }
}

}  // namespace

void* captureThrFxn(void* arg) {
  auto* env = static_cast<CaptureEnv*>(arg);
  void* status = THREAD_SUCCESS;
  BufTab_Handle hBufTab = nullptr;
  Overlay osd;
  int width = 0, height = 0;
  uint32_t gpioVal = 0;
  bool found = false;
  int customKind = VideoStd_CUSTOM;
  int is720p50 = 0;
  VideoStd_Type vs = VideoStd_AUTO;
  BufferGfx_Dimensions dim{};
  Capture_Attrs cAttrs = Capture_Attrs_DM365_DEFAULT;
  struct timeval pace = {0, 0};
  int driverQueued = 0;  // capture buffers queued in the driver

  UniqueFd fifo(open(qel_path(CAPTURE_FIFO_PATH).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) QEL_ERR("open fifo m2s capture failed");
  bool secondPicture = env->imageWidth2 > 0 && env->imageHeight2 > 0;

  destval = capture_frame_period(env->videoFrameRate);
  printf("destval=%lld\n", static_cast<long long>(destval.load()));

  DevFd gpio(sys_open("/dev/dm365_gpio", O_RDWR));
  if (gpio.get() < 0) QEL_ERR("capture: open /dev/dm365_gpio failed");

  if (env->boardType == 1 || env->boardType == 9) printf("set as T420/T450 ret=%d\n", Capture_setasHDMI(1));
  else if (env->boardType == 7) printf("set as SDI ret=%d!! \n", Capture_setasSDI(1));

  cAttrs.numBufs = 3;
  cAttrs.videoInput = static_cast<Capture_Input>(env->videoInput);
  cAttrs.cropWidth = cAttrs.cropHeight = cAttrs.cropX = cAttrs.cropY = -1;
  cAttrs.captureDevice = "/dev/video0";
  cAttrs.smoothPad = FALSE;
  cAttrs.decoderIdx = -1;
  cAttrs.colorSpace = ColorSpace_YUV420PSEMI;
  cAttrs.captureDimension = &dim;
  cAttrs.videoStd = static_cast<VideoStd_Type>(capture_refresh_variant(env->videoStd, env->lum));

  if (VideoStd_isCustom(cAttrs.videoStd)) {
    customKind = cAttrs.videoStd;
    set_customstd();
  }

  // Detection: wait, blinking the activity line, until a standard is found.
  {
    bool first = true;
    while (!gblGetQuit()) {
      if (env->boardType == 9 && cAttrs.videoStd == VideoStd_HDMI_AUTO && !first) {
        vs = VideoStd_HDMI_AUTO;
      } else if (Capture_detectVideoStd(nullptr, &vs, &cAttrs) < 0) {
        QEL_ERR("Failed to detect video standard, video input connected????");
        goto fail;
      }
      first = false;
      if (vs == VideoStd_HDMI_AUTO) {
        int newStd = -1;
        if (detect_inputstd(env->boardType, VideoStd_HDMI_AUTO, -1, &newStd, nullptr, &is720p50) == 1) {
          printf("get input by detect_inputstd std=%d\n", newStd);
          if (newStd != -1) vs = static_cast<VideoStd_Type>(newStd);
        }
      }
      if (is_auto_or_none(vs)) {
        QEL_ERR("Detected none video standard, video input connected? continue");
        for (int i = 0; i < 10 && !gblGetQuit(); i++) {
          capture_gpio_set(gpio.get(), CAPTURE_GPIO_ACTIVITY, gpioVal);
          usleep(400000);
          gpioVal = ~gpioVal;
        }
        continue;
      }
      if (env->boardType == 3) {
        if (vs == VideoStd_1080P_60) {
          if (env->videoStd == VideoStd_AUTO) {
            vs = static_cast<VideoStd_Type>(28);
            printf("set YPbPr 1080P60 -> VGA 1920x1080@60Hz for T410 \n");
          } else {
            vs = static_cast<VideoStd_Type>(32);
            printf("set YPbPr 1080P60 -> Ypbpr1080P50 for T410,because it can't support now \n");
          }
        } else if (vs == VideoStd_720P_60 && env->videoStd == VideoStd_AUTO) {
          vs = static_cast<VideoStd_Type>(25);
          printf("set YPbPr 720P60 -> VGA 1280x720@60Hz for T410 when auto detect\n");
        }
      }
      gpioVal = 0;
      capture_gpio_set(gpio.get(), CAPTURE_GPIO_ACTIVITY, 0);
      found = true;
      break;
    }
  }
  printf(".............<captrue>final videoStd = %d\n", static_cast<int>(vs));
  cAttrs.videoStd = vs;
  env->videoStd = vs;
  // Asked to stop before any input came: nothing to capture, an orderly end.
  if (!found) goto cleanup;

  if (capture_picture_size(vs, env->imageWidth, env->imageHeight, &width, &height) < 0) goto fail;
  env->imageWidth = width;
  env->imageHeight = height;

  {
    Int32 lineLength = BufferGfx_calcLineLength(width, ColorSpace_YUV420PSEMI);
    if (lineLength <= 0) {
      QEL_ERR("Failed to create buftab\n");
      goto fail;
    }
    lineLength = (lineLength + 31) / 32 * 32;
    int64_t size = static_cast<int64_t>(lineLength) * height * 3 / 2;
    if (secondPicture) size += static_cast<int64_t>(env->imageWidth2) * env->imageHeight2 * 3 / 2;
    BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
    gfx.colorSpace = ColorSpace_YUV420PSEMI;
    gfx.dim = {0, 0, width, height, lineLength};
    dim = gfx.dim;
    if (size > INT32_MAX ||
        !(hBufTab = BufTab_create(5, static_cast<Int32>(size), &gfx.bAttrs))) {
      QEL_ERR("Failed to create buftab\n");
      goto fail;
    }
  }

  osd.load(width, height, "capture: load osd params for osd success");

  Rendezvous_meet(env->hRendezvousStd);

  hCapture = secondPicture ? CaptureRsz_create(hBufTab, &cAttrs, env->imageWidth2, env->imageHeight2)
                           : Capture_create(hBufTab, &cAttrs);
  if (!hCapture) {
    QEL_ERR("Failed to create capture device\n");
    goto fail;
  }

  {
    CaptureFixArgs fix{env->boardType, vs, customKind, is720p50, env->videoStdString, env->bluescreen_mode, env->lum};
    int hdmi = capture_board_fixes(hCapture, &fix);
    if (env->boardType == 1 && hdmi) capture_write_edid(hCapture, gpio.get(), vs);
  }
  set_capdim(hCapture);

  for (int i = 0; i < 2; i++) {
    Buffer_Handle b = BufTab_getFreeBuf(hBufTab);
    if (!b) {
      QEL_ERR("Failed to fill video pipeline\n");
      goto fail;
    }
    if (Fifo_put(env->hOutFifo, b) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
  }

  Rendezvous_meet(env->hRendezvousInit);
  printf("Before main loop! quit_flag = %d \n", gblGetQuit());
  driverQueued = cAttrs.numBufs;
  fflush(stdout);

  while (!gblGetQuit()) {
    if (!env->videoEnable) {
      sleep(1);
      continue;
    }
    if (capture_fifo_poll(fifo.get()) == CAPTURE_FIFO_RELOAD) {
      printf("capture:recreate hQelOSD\n");
      osd.close();
      osd.load(width, height, "capture:load osd params for osd success");
    }
    capture_gpio_set(gpio.get(), CAPTURE_GPIO_ACTIVITY, gpioVal);
    gpioVal = ~gpioVal;

    capture_sync(&pace, destval.load());
    Buffer_Handle hCapBuf = nullptr;
    if (Capture_get(hCapture, &hCapBuf) < 0) {
      // At shutdown the device is switched to non-blocking reads: a failed
      // read then only means that there is nothing more to take.
      if (gblGetQuit()) break;
      QEL_ERR("Failed to get capture buffer, block_model\n");
      goto fail;
    }
    if (gblGetQuit()) break;

    osd.draw(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(hCapBuf)));

    if (Fifo_put(env->hOutFifo, hCapBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
    driverQueued--;
    // Buffers the video thread has given back go to the driver at once; the
    // thread waits for one only when the driver would be left with none.
    // Waiting while the driver still holds a buffer would make the next
    // picture late whenever the encoder lags a little, and a late request
    // takes a later input picture than the frame period asks for.
    while (driverQueued < cAttrs.numBufs) {  // a slot of the driver's is free
      Buffer_Handle hBuf = nullptr;
      Int r;
      if (driverQueued > 0) {
        Ptr p = nullptr;
        r = Fifo_getTimeout(env->hInFifo, &p, 0);
        hBuf = static_cast<Buffer_Handle>(p);
      } else {
        r = get_returned(env->hInFifo, &hBuf);
      }
      if (r == Dmai_EFLUSH) {
        gblSetQuit();
        break;
      }
      if (r == Dmai_EBUSY) break;  // none back yet (or the quit flag was set while waiting)
      if (r < 0) {
        QEL_ERR("Failed to get buffer from video thread\n");
        goto fail;
      }
      if (Capture_put(hCapture, hBuf) < 0) {
        QEL_ERR("Failed to put capture buffer\n");
        goto fail;
      }
      driverQueued++;
    }
    if (driverQueued <= 0) break;  // stopping: no buffer came back
  }
  goto cleanup;

fail:
  gblSetQuit();
  status = THREAD_FAILURE;
cleanup:
  forecerun = 2;
  printf("captureThread:cleanup \n");
  fflush(stdout);
  Rendezvous_force(env->hRendezvousStd);
  Rendezvous_force(env->hRendezvousInit);
  Pause_off(env->hPauseProcess);
  Fifo_flush(env->hOutFifo);
  Rendezvous_meet(env->hRendezvousCleanup);
  osd.close();
  fifo.reset();
  if (hCapture) {
    Capture_delete(hCapture);
    hCapture = nullptr;
  }
  if (hBufTab) BufTab_delete(hBufTab);
  return status;
}
