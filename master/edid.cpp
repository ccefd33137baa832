/*
 * Moves 256-byte EDID images between memory or a file, the input's EEPROM and the monitor on the
 * loop-through output. board_of selects the hardware path: DM8107 boards reach the input EEPROM
 * through a sysfs file, the others byte by byte over i2c. Each public function holds one mutex
 * from start to end, because the GPIO lines and the bus are shared. Inside it the GPIO device is
 * opened first, then the lines are set, then the data is moved; the destructors undo this in
 * reverse order on every return.
 */
#include "master/edid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/unique_fd.h"
#include "master/board_helpers.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/dev_fd.h"
#include "platform/sys/sys_dev.h"

namespace {
constexpr uint8_t kAddr = 0x50;
// The fixed pattern that starts every EDID base block; getEdid uses it to tell a real image from
// other content.
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr const char* kDm8107Eeprom = "/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0050/eeprom";

// One lock around each whole read, write or clear of the EEPROMs.
std::mutex g_edid_lock;

// What differs between the two board kinds. A read of the input EEPROM raises read_line, a write
// raises read_line and write_line together.
struct Board {
  bool dm8107;
  const char* gpio;
  unsigned read_line, write_line;
};
Board board_of(int boardtype) {
  bool d = boardtype_is_dm8107enc(boardtype) != 0;
  return d ? Board{true, "/dev/TI81XX_GPIO", 49, 3} : Board{false, "/dev/dm365_gpio", 82, 44};
}

// The board's GPIO device; reported when it cannot be opened.
int open_gpio(const Board& b) {
  int fd = sys_open(b.gpio, O_RDWR);
  if (fd < 0) perror("[master]: open gpio");
  return fd;
}

void set_line(int gpio, unsigned pin, unsigned value) {
  gpio_line l{pin, value};
  // A failure is only reported and the transfer still goes ahead, so the result of the transfer
  // decides.
  if (sys_ioctl(gpio, GPIO_SET_LINE, &l) < 0) perror("[master]: set gpio");
}

// Lines set to 1 for the transfer and back to 0 on every way out.
class Lines {
 public:
  // At most four lines fit in pins_; the longest list used here has three. The descriptor is not
  // owned, so a Lines object must be declared after the DevFd it uses in order to be destroyed
  // before it.
  Lines(int gpio, std::initializer_list<std::pair<unsigned, unsigned>> levels) : gpio_(gpio), n_(0) {
    for (auto& l : levels) {
      set_line(gpio_, l.first, l.second);
      pins_[n_++] = l.first;
    }
  }
  ~Lines() {
    for (int i = 0; i < n_; i++) set_line(gpio_, pins_[i], 0);
  }

 private:
  int gpio_;
  unsigned pins_[4];
  int n_;
};

// Over 256 bytes this adds up to at least 512 ms, during which the caller keeps the EDID lock.
void pause_after_byte() { usleep(2000); }

// 256 bytes from 0x50 on an i2c-dev descriptor, 2 ms apart: true, or false
// at the first byte that failed.
bool i2c_read_all(int fd, uint8_t* buf) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int r = 0; r < static_cast<int>(EDID_SIZE); r++) {
    if (getI2cRegister(fd, kAddr, static_cast<uint8_t>(r), &buf[r]) != 0) {
      printf("[master]: Unable to get i2c register 0x%x!\n", r);
      return false;
    }
    pause_after_byte();
  }
  return true;
}

// 256 bytes to 0x50, 2 ms apart; a failed byte is reported and the others
// are still written. True when every byte was written.
bool i2c_write_all(int fd, const uint8_t* buf) {
  bool ok = true;
  for (int r = 0; r < static_cast<int>(EDID_SIZE); r++) {
    if (setI2cRegister(fd, kAddr, static_cast<uint8_t>(r), buf[r]) != 0) {
      printf("[master]: Unable to set i2c register 0x%x!\n", r);
      ok = false;
    }
    pause_after_byte();
  }
  return ok;
}

// Returns fewer than n bytes at the end of the file or when an error follows some data: 100 bytes
// and then an error gives 100. Callers therefore compare with the full size and do not just test
// for a negative result.
ssize_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = sys_read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got ? static_cast<ssize_t>(got) : r;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_full(int fd, const uint8_t* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = sys_write(fd, buf + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since repeating it could loop for ever.
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

int getEdid(int boardtype, uint8_t* dst, int copy) {
  std::lock_guard<std::mutex> lock(g_edid_lock);
  Board b = board_of(boardtype);
  DevFd gpio(open_gpio(b));
  if (!gpio) return -1;
  Lines lines(gpio.get(), {{b.read_line, 1}});
  uint8_t buf[EDID_SIZE];
  memset(buf, 0, sizeof buf);
  if (!b.dm8107) {
    DevFd i2c(sys_open("/dev/i2c/0", O_RDWR));
    if (!i2c) {
      printf("[master]: Unable to open i2c control file\n");
      return -2;
    }
    if (!i2c_read_all(i2c.get(), buf)) return -3;
  } else {
    DevFd f(sys_open(kDm8107Eeprom, O_RDONLY));
    if (!f) {
      perror("[master]: open edid eeprom file");
      return -4;
    }
    // A short read is a failure: the EEPROM holds 256 bytes.
    if (read_full(f.get(), buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
      perror("[master]: read edid eeprom file");
      return -5;
    }
  }
  // Copied before the header check, so that with -6 the caller still gets the image; answer_edid
  // relies on this. On the other errors dst is untouched.
  if (copy && dst) memcpy(dst, buf, sizeof buf);
  if (memcmp(buf, kHeader, sizeof kHeader) != 0) {
    printf("[master]: check edid eeprom info error.\n");
    return -6;
  }
  printf("[master]: check edid eeprom head info success\n");
  return 0;
}

// Unlike getEdid, this does not check the EDID header: 0 means only that all 256 bytes were read.
// On failure dst is left as it was.
int getEdidFromPeriph(int boardtype, uint8_t* dst, int copy) {
  std::lock_guard<std::mutex> lock(g_edid_lock);
  Board b = board_of(boardtype);
  uint8_t buf[EDID_SIZE];
  memset(buf, 0, sizeof buf);
  auto read_monitor = [&](const char* bus) -> int {
    DevFd i2c(sys_open(bus, O_RDWR));
    if (!i2c) {
      perror("[master]: Unable to open i2c-3 control file");
      return -1;
    }
    if (!i2c_read_all(i2c.get(), buf)) return -2;
    return 0;
  };
  int r;
  if (b.dm8107) {
    // The monitor has a bus of its own on these boards, so no GPIO line has to be switched.
    r = read_monitor("/dev/i2c/4");
  } else {
    // Here the monitor and the input EEPROM share the bus and the address 0x50, and the lines
    // choose between them: getEdid raises 82, while this read holds 82 at 0 and raises 44 and 45.
    DevFd gpio(open_gpio(b));
    if (!gpio) return -3;
    // Route 0x50 to the loop-through output's monitor.
    Lines lines(gpio.get(), {{82, 0}, {44, 1}, {45, 1}});
    r = read_monitor("/dev/i2c/0");
  }
  if (r == 0 && copy && dst) memcpy(dst, buf, sizeof buf);
  return r;
}

int setEdid(int boardtype, int unused, const uint8_t* image, const char* src, int fromfile) {
  (void)unused;
  std::lock_guard<std::mutex> lock(g_edid_lock);
  Board b = board_of(boardtype);
  DevFd gpio(open_gpio(b));
  if (!gpio) return -8;
  Lines lines(gpio.get(), {{b.read_line, 1}, {b.write_line, 1}});
  int sysfs_fd = -1;
  if (b.dm8107) {
    sysfs_fd = sys_open(kDm8107Eeprom, O_WRONLY);
    if (sysfs_fd < 0) {
      perror("[master]: open edid eeprom file");
      return -1;
    }
  }
  // Closes the sysfs file on every return below; on other boards it holds -1, which stands for no
  // file.
  DevFd sysfs_owner(sysfs_fd);
  uint8_t buf[EDID_SIZE];
  // The whole image is in buf before the first byte is written, so a source that is absent or too
  // short leaves the EEPROM unchanged.
  if (fromfile) {
    // A null src takes the same way out as a file that cannot be opened.
    DevFd f(src ? sys_open(src, O_RDONLY) : -1);
    if (!f) {
      perror("[master]: open edid src file");
      return -2;
    }
    if (read_full(f.get(), buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
      perror("[master]: read edid src file");
      return -3;
    }
  } else {
    if (!image) return -7;
    // The image must have 256 readable bytes; its content is not checked.
    memcpy(buf, image, sizeof buf);
  }
  // The code also tells where the image came from: a failed write gives -5 for a file and -7 for
  // memory. A null image gives -7 as well.
  const int no_i2c = fromfile ? -4 : -6, failed = fromfile ? -5 : -7;
  if (!b.dm8107) {
    DevFd i2c(sys_open("/dev/i2c/0", O_RDWR));
    if (!i2c) {
      printf("[master]: Unable to open i2c control file\n");
      return no_i2c;
    }
    // After a failure the EEPROM may hold a mix of old and new bytes, because the remaining bytes
    // are still written.
    return i2c_write_all(i2c.get(), buf) ? 0 : failed;
  }
  if (!write_full(sysfs_owner.get(), buf, sizeof buf)) {
    perror("[master]: write edid eeprom file");
    return failed;
  }
  return 0;
}
