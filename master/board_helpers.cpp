/*
 * Wraps the I2C, /dev/mem, stat and statfs calls the control code needs. Register access goes
 * through memRdwr, which opens, maps, accesses and unmaps for each single word, so nothing stays
 * mapped between calls. The capture-window functions pack and unpack two such registers. The disk
 * figures are cut down to whole megabytes, and most failures there come back as 0 rather than as
 * an error.
 */
#include "master/board_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_dev.h"

namespace {
constexpr uint32_t kWinSize = 0x481055C0;  // width 16..25, x 0..9, bit 15 on write
constexpr uint32_t kWinPos = 0x481055C4;   // height 16..25, y 0..9
constexpr uint32_t kField = 0x3FF;

// Leaves *v unchanged when the register cannot be reached.
int reg_read(uint32_t addr, uint32_t* v) {
  MemRdwr m{};
  m.op = 1;
  m.addr = addr;
  m.len = 1;
  if (memRdwr(&m) != 0) return -1;
  *v = m.read_value;
  return 0;
}

int reg_write(uint32_t addr, uint32_t v) {
  MemRdwr m{};
  m.op = 0;
  m.addr = addr;
  m.len = 1;
  m.value = v;
  return memRdwr(&m);
}

// The mapping starts at map_base, so the offset leads back to the requested address. The volatile
// type makes each access reach the register.
volatile uint32_t* word_at(const MemRdwr* m) {
  return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(m->map) + m->offset);
}

// Multiplies in 64 bits, since block size times block count passes 32 bits on media of 4 GB and
// more. -1 marks a failure, so that it differs from a full disk.
int64_t fs_bytes(const char* path, bool free_only) {
  struct statfs s;
  if (!path || statfs(qel_path(path).c_str(), &s) != 0) return -1;
  uint64_t blocks = free_only ? s.f_bfree : s.f_blocks;
  return static_cast<int64_t>(static_cast<uint64_t>(s.f_bsize) * blocks);
}
}  // namespace

int getI2cRegister(int fd, uint8_t addr, uint8_t reg, uint8_t* val) {
  uint8_t out = reg, in = 0;
  // Both messages go in one ioctl, so no other transfer can come between selecting the register
  // and reading it.
  i2c_msg msgs[2] = {{addr, 0, 1, &out}, {addr, I2C_M_RD, 1, &in}};
  i2c_rdwr_ioctl_data d{msgs, 2};
  if (sys_ioctl(fd, I2C_RDWR, &d) < 0) {
    perror("Unable to send data");
    return 1;
  }
  *val = in;
  return 0;
}

int setI2cRegister(int fd, uint8_t addr, uint8_t reg, uint8_t value) {
  uint8_t out[2] = {reg, value};
  i2c_msg msg = {addr, 0, 2, out};
  i2c_rdwr_ioctl_data d{&msg, 1};
  if (sys_ioctl(fd, I2C_RDWR, &d) < 0) {
    perror("Unable to send data");
    return 1;
  }
  return 0;
}

int MEM_RDWR_mapMem(MemRdwr* m) {
  // Set before the open, so that MEM_RDWR_unmapMem has nothing to unmap when the open fails.
  m->map = MAP_FAILED;
  m->fd = sys_open("/dev/mem", O_RDWR | O_SYNC);
  if (m->fd < 0) {
    printf(" ERROR: /dev/mem open failed !!!\n");
    return -1;
  }
  // mmap takes only page-aligned offsets. Address 0x481055C4 gives offset 0x55C4 and base
  // 0x48100000; with len 1 the mapped length is 4 + 0x55C4 = 0x55C8.
  m->offset = m->addr & 0x7FFF;
  m->map_base = m->addr - m->offset;
  // At least the whole word at the address is mapped.
  uint32_t len = m->len > 4 ? static_cast<uint32_t>(m->len) : 4;
  m->map_len = len + m->offset;
  m->map = mmap(nullptr, m->map_len, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, static_cast<off_t>(m->map_base));
  if (m->map == MAP_FAILED) {
    printf(" ERROR: mmap() failed !!!\n");
    return -1;
  }
  return 0;
}

int MEM_RDWR_readMem(MemRdwr* m) {
  m->read_value = *word_at(m);
  return 0;
}

int MEM_RDWR_writeMem(MemRdwr* m) {
  volatile uint32_t* w = word_at(m);
  printf(" \n ORG 0x%08x: %x\n \n", m->addr, *w);
  *w = m->value;
  printf(" \n NEW 0x%08x: %x\n \n", m->addr, *w);
  return 0;
}

// Copes with a half-finished map, and resets both fields so that a second call does nothing.
int MEM_RDWR_unmapMem(MemRdwr* m) {
  if (m->map && m->map != MAP_FAILED) munmap(m->map, m->map_len);
  m->map = nullptr;
  if (m->fd >= 0) sys_close(m->fd);
  m->fd = -1;
  return 0;
}

int memRdwr(MemRdwr* m) {
  if (!m) return -1;
  m->read_value = 0;
  int r = MEM_RDWR_mapMem(m);
  if (r == 0) {
    if (m->op == 1) MEM_RDWR_readMem(m);
    else if (m->op == 0) MEM_RDWR_writeMem(m);
  }
  // Runs after a failed map too, because /dev/mem may already be open by then.
  MEM_RDWR_unmapMem(m);
  return r;
}

// Fills *d only after both reads succeeded. A size register of 0x02D08008 gives width 0x2D0 = 720
// and x = 8; the mask drops bit 15.
int getDimension(capture_dim* d) {
  uint32_t a = 0, b = 0;
  if (reg_read(kWinSize, &a) != 0 || reg_read(kWinPos, &b) != 0) return -1;
  d->width = static_cast<int16_t>((a >> 16) & kField);
  d->x = static_cast<int16_t>(a & kField);
  d->height = static_cast<int16_t>((b >> 16) & kField);
  d->y = static_cast<int16_t>(b & kField);
  return 0;
}

int setDimension(const capture_dim* d) {
  // Each field has 10 bits; a wider value would spill into the next field.
  uint32_t w = static_cast<uint16_t>(d->width) & kField, x = static_cast<uint16_t>(d->x) & kField;
  uint32_t h = static_cast<uint16_t>(d->height) & kField, y = static_cast<uint16_t>(d->y) & kField;
  if (reg_write(kWinSize, x | 0x8000u | (w << 16)) != 0) return -1;
  return reg_write(kWinPos, y | (h << 16));
}

// A "0x" prefix does no harm, since both characters add 0: "0x1F" gives 31. Beyond eight digits
// the leading ones are shifted out, and a null text gives 0.
uint32_t xstrtoi(const char* s) {
  uint32_t v = 0;
  for (; s && *s; s++) {
    char c = *s;
    uint32_t d = (c >= '0' && c <= '9') ? static_cast<uint32_t>(c - '0')
                 : (c >= 'a' && c <= 'f') ? static_cast<uint32_t>(c - 'a' + 10)
                 : (c >= 'A' && c <= 'F') ? static_cast<uint32_t>(c - 'A' + 10)
                                          : 0;
    v = v * 16 + d;
  }
  return v;
}

int dostat(const char* path, struct stat* st, int nofollow, int quiet) {
  std::string p = qel_path(path);
  int r = nofollow ? lstat(p.c_str(), st) : stat(p.c_str(), st);
  if (r != 0) {
    if (!quiet) fprintf(stderr, "mountpoint: %s: %s\n", path, strerror(errno));
    return -1;
  }
  return 0;
}

int getlocaltime(struct tm* out) {
  struct sysinfo si;
  memset(&si, 0, sizeof si);
  // On failure si stays zeroed, so an uptime of 0 is converted.
  if (sysinfo(&si) != 0) QEL_ERR("get sysinfo failed");
  if (out) uptime_localtime(si.uptime, out);
  return 0;
}

// The zone offset is part of the result: 3600 seconds give 01:00:00 on 1 January 1970 only where
// local time is UTC.
void uptime_localtime(long seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  localtime_r(&t, &tmv);
  *out = tmv;
}

int boardtype_is_dm8107enc(int boardtype) { return boardtype == BOARD_DM8107 || boardtype == BOARD_DM8107_B; }
int boardtype_is_dm8107dec(int) { return 0; }

uint32_t get_file_size(const char* path) {
  struct stat st;
  if (!path || stat(qel_path(path).c_str(), &st) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(st.st_size);
}

uint32_t getTotalDataMBytes(const char* dir, int* count) {
  if (count) *count = 0;
  if (!dir) return 0;
  DIR* d = opendir(qel_path(dir).c_str());
  if (!d) return 0;
  uint64_t kb = 0;
  int entries = 0;
  while (dirent* e = readdir(d)) {
    entries++;
    // No separator is added, which is why dir has to end with '/'.
    std::string p = std::string(dir) + e->d_name;
    uint32_t size = get_file_size(p.c_str());
    if (size != 0xFFFFFFFFu) kb += size >> 10;  // an entry that vanished counts 0
  }
  closedir(d);
  if (count) *count = entries - 3 > 0 ? entries - 3 : 0;
  // The added 1 makes a readable directory report at least 1: a sum of 2200 KB gives 2 + 1 = 3. A
  // directory that cannot be opened gives 0.
  return static_cast<uint32_t>((kb >> 10) + 1);
}

uint32_t getDiskTotalSpace(const char* path) {
  int64_t b = fs_bytes(path, false);
  return b < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(b) >> 20);
}

uint32_t getDiskFreeSpace(const char* path) {
  int64_t b = fs_bytes(path, true);
  return b < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(b) >> 20);
}

uint32_t getDiskUsageSpace(const char* path) {
  uint32_t t = getDiskTotalSpace(path), f = getDiskFreeSpace(path);
  // The two figures come from separate statfs calls, so the test keeps the unsigned difference
  // from wrapping.
  return t > f ? t - f : 0;
}
