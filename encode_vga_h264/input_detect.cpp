/*
 * Tells which signal is at the input and whether it differs from the previous measurement, and
 * separately paces the capture loop. detect_inputstd chooses by board type and current standard
 * between asking the capture driver, counting lines over I2C, and reading size and timing over
 * I2C; the last way turns its numbers into a standard through a lookup by name. The previous
 * results are kept once for the whole process, so callers share them and a change seen by one is
 * not reported again to the next. capture_sync uses none of this and keeps its state in the
 * caller's record.
 */
#include "encode_vga_h264/input_detect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/err_line.h"
#include "common/mono_clock.h"
#include "encode_vga_h264/stdtab.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_dev.h"


namespace {
// Held for a whole measurement, including the 10 ms pause after each register read, so a second
// caller waits that long.
std::mutex g_detect_mutex;
// Memories of the last measurement, for the whole process.
int laststd = -1;
// Zero here, like -1 in laststd, means nothing measured yet; the first measurement therefore never
// counts as a change.
int lastlines = 0;
int lastwidth = 0, lastheight = 0;
int lastHz = 0;

// The I2C descriptor of one measurement: the caller's, or one opened for it.
class I2cFd {
 public:
  explicit I2cFd(int given) : fd_(given) {}
  ~I2cFd() {
    if (own_) sys_close(fd_);
  }
  I2cFd(const I2cFd&) = delete;
  I2cFd& operator=(const I2cFd&) = delete;
  bool open() {
    if (fd_ >= 0) return true;
    fd_ = sys_open("/dev/i2c/0", O_RDWR);
    if (fd_ < 0) {
      QEL_ERR("<detect_inputstd>Unable to open i2c control file");
      return false;
    }
    // Set only after a successful open, so the destructor never closes a descriptor the caller
    // passed in.
    own_ = true;
    return true;
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool own_ = false;
};

// *changed is only ever raised here, so the caller must clear it first. Without a signal laststd
// stays, and the same standard coming back is no change.
int detect_query(int* newStd, int* changed) {
  if (!hCapture) return -1;
  VideoStd_Type q = VideoStd_AUTO;
  if (Capture_getQueryedVideoStd(hCapture, &q) < 0) return -1;
  if (q == VideoStd_AUTO || q == VideoStd_SDI_AUTO) return 0;
  if (newStd) *newStd = q;
  if (changed && laststd != -1 && laststd != q) *changed = 1;
  laststd = q;
  return 1;
}

int detect_vga(int curStd, int i2cFd, int* newStd, int* changed) {
  if (curStd != VideoStd_AUTO && curStd != VideoStd_NONE) return -1;
  I2cFd fd(i2cFd);
  if (!fd.open()) return -1;
  uint8_t r38 = 0;
  if (getI2cRegister(fd.get(), 0x5C, 0x38, &r38) != 0) return -1;
  // These four bits are the top of the 12-bit line count, so fewer than 256 lines reads as no
  // signal.
  if (!(r38 & 0x0F)) return 0;
  if (newStd && hCapture) {
    VideoStd_Type q = VideoStd_AUTO;
    if (Capture_getQueryedVideoStd(hCapture, &q) == 0) *newStd = q;
  }
  if (changed) {
    *changed = 0;
    uint8_t r37 = 0;
    if (getI2cRegister(fd.get(), 0x5C, 0x37, &r37) != 0) return 1;
    // For example, 3 in the low bits of r38 and 0x20 in r37 give 768 + 32 = 800 lines.
    int lines = ((r38 & 0x0F) << 8) + r37;
    if (lines > 16) {
      // After 803 lines, 806 is still the same input and 807 is a change. Since lastlines follows
      // each accepted count, slow drift goes unreported.
      if (lastlines > 0 && abs(lines - lastlines) > 3) *changed = 1;
      lastlines = lines;
    }
  }
  return 1;
}

int detect_hdmi(int i2cFd, int* newStd, int* changed, int* is720p50) {
  I2cFd fd(i2cFd);
  if (!fd.open()) return -1;
  uint8_t r07 = 0;
  if (getI2cRegister(fd.get(), 0x35, 0x07, &r07) != 0) return -1;
  if (!(r07 & 0x0F)) return 0;
  if (!newStd && !changed) return 1;
  uint8_t lo = 0, hi = 0;
  // A failed read counts as 0, which makes the lookup below fail and leaves the remembered size
  // alone.
  int width = getI2cRegister(fd.get(), 0x35, 0x08, &lo) == 0 ? ((r07 & 0x0F) << 8) + lo : 0;
  int height = (getI2cRegister(fd.get(), 0x35, 0x09, &hi) == 0 && getI2cRegister(fd.get(), 0x35, 0x0A, &lo) == 0)
                   ? ((hi & 0x0F) << 8) + lo
                   : 0;
  printf("width =%d,height=%d \n", width, height);
  int blockLen = (getI2cRegister(fd.get(), 0x21, 0xB1, &hi) == 0 && getI2cRegister(fd.get(), 0x21, 0xB2, &lo) == 0)
                     ? ((hi & 0x3F) << 8) + lo
                     : 0;
  int lineCounter = (getI2cRegister(fd.get(), 0x21, 0xB3, &hi) == 0 && getI2cRegister(fd.get(), 0x21, 0xB4, &lo) == 0)
                        ? ((hi & 0x07) << 8) + lo
                        : 0;
  printf("read blockLen = %d;lineCounter = %d\n", blockLen, lineCounter);
  float f = 0.0f;
  // Both divisors must be non-zero, otherwise f stays 0 and so does its class. Readings of 5091
  // and 750 give about 60.0.
  if (blockLen && lineCounter) f = 229090912.0f / static_cast<float>(blockLen) / static_cast<float>(lineCounter);
  int hz = hdmi_refresh_class(f);
  printf("frequency = %f Hz; Sure frequency = %d Hz.\n", static_cast<double>(f), hz);
  if (newStd) {
    if (width == 1920 && height == 1200) {
      hz = 60;
      printf("detect HDMI_1920X1200 set Hz=60 default");
    }
    int s = -1;
    *newStd = gethdmistd(width, height, hz, &s) == 0 ? s : -1;
    if (is720p50) *is720p50 = (width == 1280 && height == 720 && hz == 50) ? 1 : 0;
  }
  if (changed) {
    *changed = 0;
    // Tiny or failed sizes neither report a change nor replace the remembered values.
    if (width > 16 && height > 16) {
      if (lastwidth > 0 && lastheight > 0 && (width != lastwidth || height != lastheight || hz != lastHz))
        *changed = 1;
      lastwidth = width;
      lastheight = height;
      lastHz = hz;
    }
  }
  return 1;
}
}  // namespace

// The ranges overlap, so the order of the tests decides: 65 gives 60, 73.5 gives 70 and 77.5 gives
// 75. Values in a gap, such as 53.5, give 0.
int hdmi_refresh_class(float f) {
  if (f > 45 && f < 53) return 50;
  if (f > 54 && f < 66) return 60;
  if (f > 64 && f < 74) return 70;
  if (f > 73 && f < 78) return 75;
  if (f > 77 && f < 89) return 85;
  return 0;
}

int detect_inputstd(int boardType, int curStd, int i2cFd, int* newStd, int* changed, int* is720p50) {
  std::lock_guard<std::mutex> lock(g_detect_mutex);
  bool hdmiBoard = boardType == 1 || boardType == 5 || boardType == 9;
  bool autoStd = curStd == VideoStd_AUTO || curStd == VideoStd_NONE;
  if (boardType == 7 || (hdmiBoard && autoStd)) return detect_query(newStd, changed);
  // Must precede the next test, which would refuse the automatic standards that detect_vga
  // requires.
  if (boardType == 3) return detect_vga(curStd, i2cFd, newStd, changed);
  if (!hdmiBoard && autoStd) return -1;
  return detect_hdmi(i2cFd, newStd, changed, is720p50);
}

int gethdmistd(int width, int height, int hz, int* videoStd) {
  if (width <= 0 || height <= 0 || hz <= 0 || !videoStd) return -1;
  char name[64];
  // A height of 540 is one field of an interlaced picture: 1920, 540, 60 becomes
  // "HDMI_1920x1080i_60Hz".
  if (width == 1920 && height == 540) snprintf(name, sizeof name, "HDMI_%dx%di_%dHz", width, 1080, hz);
  else if (width == 1920 && height == 1080 && hz == 50) snprintf(name, sizeof name, "HDMI_%dx%dp_%dHz", width, height, hz);
  else snprintf(name, sizeof name, "HDMI_%dx%d_%dHz", width, height, hz);
  int v = VideoStd_HDMI_AUTO;
  get_videostd(name, &v, nullptr, 1);
  *videoStd = v;
  return 0;
}

int getI2cRegister(int fd, int addr, int reg, uint8_t* val) {
  int use = fd;
  bool own = false;
  if (use < 0) {
    use = sys_open("/dev/i2c/0", O_RDWR);
    if (use < 0) {
      QEL_ERR("<getI2cRegister>Unable to open i2c control file");
      return -1;
    }
    own = true;
  }
  uint8_t regByte = static_cast<uint8_t>(reg);
  uint8_t value = 0;
  // Writing the register number and reading its value go out as one transaction, so no other
  // transfer can move the register pointer in between.
  i2c_msg msgs[2] = {{static_cast<uint16_t>(addr), 0, 1, &regByte},
                     {static_cast<uint16_t>(addr), I2C_M_RD, 1, &value}};
  i2c_rdwr_ioctl_data data = {msgs, 2};
  int r = sys_ioctl(use, I2C_RDWR, &data);
  // Closing the descriptor may overwrite errno, so the transfer's own error is kept for the
  // caller.
  int saved = errno;
  if (own) sys_close(use);
  if (r < 0) {
    errno = saved;
    QEL_ERR("<get>Unable to send data");
    return 1;
  }
  if (val) *val = value;
  usleep(10000);
  return 0;
}

int capture_sync(struct timeval* rec, int64_t period) {
  // The frame clock runs on the monotonic clock, so that setting the date
  // neither stalls nor bursts the capture.
  int64_t now = qel_mono_us();
  // A zeroed record means the first frame is due now.
  if (rec->tv_sec == 0 && rec->tv_usec == 0) {
    rec->tv_sec = now / 1000000;
    rec->tv_usec = now % 1000000;
  }
  int64_t due = static_cast<int64_t>(rec->tv_sec) * 1000000 + rec->tv_usec;
  int64_t wait = due - now;
  // Too far ahead or over half a second late restarts the clock from now. A smaller delay keeps
  // the old due time: 100 ms late at a 40 ms period, the next calls return without sleeping until
  // caught up.
  if (wait > 1000001) {
    QEL_ERR("sleep time is too long, sleeptime=%lldms\n", static_cast<long long>(wait / 1000));
    due = now;
    wait = 0;
  } else if (wait < -500000) {
    due = now;
    wait = 0;
  }
  if (wait >= 1 && wait <= 1000000) usleep(static_cast<useconds_t>(wait));
  int64_t step = static_cast<uint32_t>(period);
  if (step <= 0) {
    // No frame rate (0 frames per second has no period): pace at 25 frames
    // a second rather than not at all.
    static bool warned = false;
    if (!warned) {
      warned = true;
      printf("capture_sync: no frame period given, using 40000 us\n");
    }
    step = 40000;
  }
  due += step;
  rec->tv_sec = due / 1000000;
  rec->tv_usec = due % 1000000;
  return 0;
}
