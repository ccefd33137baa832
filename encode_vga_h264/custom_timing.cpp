#include "encode_vga_h264/custom_timing.h"

#include <cstdio>

#include "common/atomic_file.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "encode_vga_h264/config_file.h"

int capture_custom_kind(int s) { return VideoStd_isCustom(s) ? s : static_cast<int>(VideoStd_CUSTOM); }


int set_customstd(void) {
  const capture_customer_param def{1024, 768, 60, 65000000, 1344, 805, 0, 0, 0, 0, 0, 0, 0};
  capture_customer_param cparam = def;
  int ret = 0;
  capture_customer_param fromFile{};
  const ssize_t got = config_file_read(qel_path(CUSTOMSTD_CFG_PATH), &fromFile, sizeof fromFile);
  if (got == -1) {
    QEL_ERR("capture: in set_customstd() open customstd.ini error");
    ret = -1;
  } else if (got != static_cast<ssize_t>(sizeof fromFile)) {
    QEL_ERR("capture: in set_customstd() read cparam error, size=%d, read_len=%d\n",
            static_cast<int>(sizeof fromFile), static_cast<int>(got < 0 ? 0 : got));
    ret = -1;
  } else {
    cparam = fromFile;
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
  // This also runs when the driver refused the saved timing, so the default replaces whatever was
  // tried. The result stays -1 even if the default is accepted, which tells the caller that the
  // file was not used.
  if (ret != 0) {
    cparam = def;
    Capture_setCustomerVideoStd(nullptr, &cparam);
  }
  printf("capture: set_customstd() return %d\n", ret);
  return ret;
}


// The frame rate limit matches the 16-bit field it is later copied into: 40000 would turn negative
// there.
bool customstd_valid(const capture_customer_param* c) {
  return c->width >= 1 && c->width <= Capture_MAX_WIDTH && c->height >= 1 && c->height <= Capture_MAX_HEIGHT &&
         c->framerate >= 1 && c->framerate <= 32767;
}

int customstd_load(capture_customer_param* cparam) {
  // Reading into a local record keeps the caller's one unchanged when the file is short or its
  // values are out of range.
  capture_customer_param c;
  if (config_file_read(qel_path(CUSTOMSTD_CFG_PATH), &c, sizeof c) != static_cast<ssize_t>(sizeof c) ||
      !customstd_valid(&c))
    return -1;
  *cparam = c;
  return 0;
}

int customstd_save(const capture_customer_param* cparam) {
  int w = atomic_file_replace(qel_path(CUSTOMSTD_CFG_PATH), cparam, sizeof *cparam, 0644);
  if (w == -1) QEL_ERR("capture: open dim file fail");
  else if (w != 0) QEL_ERR("capture: write cparam to customstd.cfg failed");
  return w == 0 ? 0 : -1;
}
