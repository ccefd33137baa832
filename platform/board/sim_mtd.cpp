// Simulated MTD flash character devices (/dev/mtdN). Device N is the file
// <root>/sim/mtdN, created erased (all 0xFF) on first open; its size is read
// from <root>/sim/mtdN.size (a decimal or 0x number of bytes, default 4 MiB).
// MEMGETINFO reports NAND-like geometry (erase block 0x20000, page 512);
// MEMERASE fills whole erase blocks with 0xFF. A write can only clear bits,
// as on real flash, so data written over an unerased block comes out damaged.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/board/mtd_if.h"
#include "platform/sys/sim_device.h"

namespace {
constexpr uint32_t kDefaultSize = 4u << 20;

// Base 0 lets strtoul take decimal and 0x numbers. A size of 0, above 1 GiB or not a whole number
// of erase blocks falls back to the default: 1000000 is no multiple of 0x20000, so it gives 4 MiB.
// The other functions rely on this, as they fill and erase by whole blocks.
uint32_t configured_size(const std::string& base) {
  FILE* f = fopen((base + ".size").c_str(), "re");
  if (!f) return kDefaultSize;
  char line[32] = {};
  unsigned long v = 0;
  if (fgets(line, sizeof line, f)) v = strtoul(line, nullptr, 0);
  fclose(f);
  if (v == 0 || v > 0x40000000ul || v % MTD_SIM_ERASESIZE) return kDefaultSize;
  return static_cast<uint32_t>(v);
}

// Owns the descriptor of the backing file and keeps its own position in pos_. All transfers use
// pread and pwrite at that position, so the file's own offset plays no part, and an erase leaves
// pos_ where it was.
class SimMtd : public SimDevice {
 public:
  SimMtd(UniqueFd fd, uint32_t size) : fd_(std::move(fd)), size_(size) {}

  int ioctl(unsigned long request, void* arg) override {
    if (!arg) return fail(EFAULT);
    if (request == MEMGETINFO) {
      auto* mi = static_cast<mtd_info_user*>(arg);
      memset(mi, 0, sizeof *mi);
      mi->type = MTD_SIM_TYPE_NANDFLASH;
      mi->flags = MTD_SIM_WRITEABLE;
      mi->size = size_;
      mi->erasesize = MTD_SIM_ERASESIZE;
      mi->writesize = MTD_SIM_WRITESIZE;
      mi->oobsize = 16;
      return 0;
    }
    if (request == MEMERASE) {
      auto* ei = static_cast<erase_info_user*>(arg);
      // The sum is taken in 64 bits so that a large start plus length cannot wrap and pass the
      // check. After it, the 32-bit loop below stays within size_. A length of 0 passes and erases
      // nothing.
      if (ei->start % MTD_SIM_ERASESIZE || ei->length % MTD_SIM_ERASESIZE ||
          uint64_t{ei->start} + ei->length > size_)
        return fail(EINVAL);
      std::vector<uint8_t> ff(MTD_SIM_ERASESIZE, 0xFF);
      for (uint32_t off = ei->start; off < ei->start + ei->length; off += MTD_SIM_ERASESIZE)
        if (pwrite(fd_.get(), ff.data(), ff.size(), off) != static_cast<ssize_t>(ff.size())) return fail(EIO);
      return 0;
    }
    return fail(ENOTTY);
  }

  ssize_t read(void* buf, size_t n) override {
    if (pos_ >= size_) return 0;
    n = std::min<uint64_t>(n, size_ - pos_);
    ssize_t r = pread(fd_.get(), buf, n, static_cast<off_t>(pos_));
    if (r < 0) return fail(EIO);
    pos_ += static_cast<uint64_t>(r);
    return r;
  }

  ssize_t write(const void* buf, size_t n) override {
    // Unlike a read, which is shortened at the end of the device, a write that does not fit is
    // refused whole and pos_ stays put.
    if (pos_ + n > size_) return fail(ENOSPC);
    std::vector<uint8_t> cur(n);
    if (pread(fd_.get(), cur.data(), n, static_cast<off_t>(pos_)) != static_cast<ssize_t>(n)) return fail(EIO);
    const auto* in = static_cast<const uint8_t*>(buf);
    // Programming can turn 1 into 0 but not back: 0x3C written over 0xF0 leaves 0x30. Only an
    // erased byte, 0xFF, takes the new value unchanged.
    for (size_t i = 0; i < n; ++i) cur[i] &= in[i];
    if (pwrite(fd_.get(), cur.data(), n, static_cast<off_t>(pos_)) != static_cast<ssize_t>(n)) return fail(EIO);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  off_t lseek(off_t off, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                 : whence == SEEK_END ? static_cast<int64_t>(size_) : -1;
    // An unknown whence arrives here as base -1. The position just past the last byte is allowed;
    // a read there returns 0.
    if (base < 0 || base + off < 0 || base + off > size_) return fail(EINVAL);
    pos_ = static_cast<uint64_t>(base + off);
    return static_cast<off_t>(pos_);
  }

 private:
  UniqueFd fd_;
  uint32_t size_;
  uint64_t pos_ = 0;
};
}  // namespace

// The path must begin with /dev/mtd, since that prefix is skipped by length and not compared.
// Device numbers 0 to 15 are accepted.
std::unique_ptr<SimDevice> sim_mtd_open(const char* path, int, int* err) {
  const char* num = path + strlen("/dev/mtd");
  char* end = nullptr;
  long n = strtol(num, &end, 10);
  if (end == num || *end || n < 0 || n > 15) {
    *err = ENOENT;
    return nullptr;
  }
  qel_mkdirs(qel_path("/sim"));
  std::string base = qel_path("/sim/mtd" + std::to_string(n));
  uint32_t size = configured_size(base);
  UniqueFd fd(open(base.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    // O_EXCL makes sure that only the process that created the file fills it with 0xFF. If another
    // one creates it between the two opens, this open fails instead of erasing its data.
    fd.reset(open(base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      *err = errno;
      return nullptr;
    }
    std::vector<uint8_t> ff(MTD_SIM_ERASESIZE, 0xFF);
    for (uint32_t off = 0; off < size; off += MTD_SIM_ERASESIZE)
      if (pwrite(fd.get(), ff.data(), ff.size(), off) != static_cast<ssize_t>(ff.size())) {
        *err = EIO;
        return nullptr;
      }
  }
  struct stat st {};
  // An existing file keeps its length when the configured size changes. A larger size is refused
  // with EIO; with a smaller one only the first part of the file is reachable.
  if (fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
    *err = EIO;
    return nullptr;
  }
  return std::make_unique<SimMtd>(std::move(fd), size);
}
