/*
 * Adjusts the video hardware to the standard that detection found, with one routine per group of
 * boards behind a single entry point. The HDMI routine changes receiver registers over I2C, the
 * VGA one a capture device register and the luminance, the SDI one an SPI register and, for some
 * standards, the capture window. Settings are applied in sequence, and a later write to a register
 * replaces what an earlier step left there. A failed write is at most reported and does not stop
 * the sequence, so the result tells only whether the standard counts as HDMI.
 */
#include "encode_vga_h264/receiver_fixes.h"

#include <cstdio>
#include <cstring>

#include "common/err_line.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_dev.h"

int capture_gpio_set(int fd, uint32_t pin, uint32_t value) {
  if (fd < 0) return -1;
  gpio_line line{pin, value};
  return sys_ioctl(fd, GPIO_SET_LINE, &line);
}

namespace {

int rx_write(Capture_Handle h, int reg, int val) { return Capture_seti2cReg(h, ADV7441_I2C_ADDR, reg, val); }

// A failed row does not end the loop: the remaining rows are still written, and -1 says that at
// least one was refused.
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
  // Clears bits 7 and 6, sets bit 5 and keeps bits 0 to 4, so 0xC5 becomes 0x25.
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
  // Any flag but 2 sets bit 1 and the mode bit; 2 clears the mode bit alone. With HDMI and 0x20
  // read, flag 0 gives 0x23 and flag 2 leaves 0x20.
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
  // Standards 40 and 74 take this branch only when the name contains "_50" or detection reported
  // 720p50; 101 and 103 need neither.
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
    // Has to follow the bluescreen step: 85 counts as HDMI, so that step works on 0xBA too, and
    // this write replaces the whole register.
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
    // Writing 0 keeps 0x0080 from an earlier standard out of the register.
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
