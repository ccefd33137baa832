// Simulated register driver /dev/davinci_reg_modify: 8-byte commands on the
// same physical words as the simulated /dev/mem (<root>/dev/mem), so a
// register written one way reads back the other.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/board/board_regs_if.h"
#include "platform/sys/sim_device.h"

int sim_file_device_open(const char* path, int flags);

namespace {
// Holds no register values itself: each command goes straight to the memory file, with the
// physical address used as the file offset. The device owns the descriptor and closes it when
// destroyed.
class SimRegModify : public SimDevice {
 public:
  explicit SimRegModify(int fd) : mem_(fd) {}
  // The buffer works in both directions: the caller fills in addr, and the same command comes back
  // with value set. Addresses must be multiples of 4, so 0x1002 gives EINVAL. On failure the
  // buffer is unchanged.
  ssize_t read(void* buf, size_t n) override {
    if (n < sizeof(reg_modify_cmd)) return fail(EINVAL);
    reg_modify_cmd c;
    memcpy(&c, buf, sizeof c);
    if (c.addr & 3) return fail(EINVAL);
    if (pread(mem_.get(), &c.value, 4, c.addr) != 4) return fail(EIO);
    memcpy(buf, &c, sizeof c);
    return sizeof c;
  }
  ssize_t write(const void* buf, size_t n) override {
    if (n < sizeof(reg_modify_cmd)) return fail(EINVAL);
    reg_modify_cmd c;
    memcpy(&c, buf, sizeof c);
    if (c.addr & 3) return fail(EINVAL);
    // A transfer of fewer than 4 bytes is reported as EIO.
    if (pwrite(mem_.get(), &c.value, 4, c.addr) != 4) return fail(EIO);
    return sizeof c;
  }

 private:
  ssize_t fail(int e) {
    errno_ = e;
    return -1;
  }
  UniqueFd mem_;
};
}  // namespace

std::unique_ptr<SimDevice> sim_regmodify_open(const char*, int, int* err) {
  int fd = sim_file_device_open("/dev/mem", O_RDWR);
  if (fd < 0) {
    *err = errno ? errno : EIO;
    return nullptr;
  }
  return std::make_unique<SimRegModify>(fd);
}
