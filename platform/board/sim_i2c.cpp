// Simulated /dev/i2c/N (i2c-dev): I2C_SLAVE / I2C_SLAVE_FORCE select the
// chip for plain read() and write(); I2C_RDWR runs combined transfers. A
// write message's first byte sets the chip's register pointer, the further
// bytes are written from there on; a read message reads from the pointer.
// Both advance it. Bus 0 carries the video receiver's chips (sim_receiver);
// the EDID EEPROMs answer at 0x50 on bus 0 and 4 (sim_eeprom); buses 1 to 4
// exist; no chip answers with ENXIO.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/board/i2c_if.h"
#include "platform/board/sim_eeprom.h"
#include "platform/board/sim_receiver.h"
#include "platform/sys/sim_device.h"

namespace {
class SimI2c : public SimDevice {
 public:
  explicit SimI2c(int bus) : bus_(bus) {}

  int ioctl(unsigned long request, void* arg) override {
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE: {
        auto a = reinterpret_cast<uintptr_t>(arg);
        if (a > 0x7F) return fail(EINVAL);
        addr_ = static_cast<int>(a);
        return 0;
      }
      case I2C_RDWR: {
        auto* d = static_cast<i2c_rdwr_ioctl_data*>(arg);
        if (!d || !d->msgs) return fail(EFAULT);
        if (d->nmsgs == 0 || d->nmsgs > 42) return fail(EINVAL);
        for (uint32_t i = 0; i < d->nmsgs; i++) {
          const i2c_msg& m = d->msgs[i];
          if (m.len && !m.buf) return fail(EFAULT);
          int r = (m.flags & I2C_M_RD) ? do_read(m.addr, m.buf, m.len) : do_write(m.addr, m.buf, m.len);
          if (r < 0) return -1;
        }
        return static_cast<int>(d->nmsgs);
      }
      default: return fail(ENOTTY);
    }
  }

  ssize_t read(void* buf, size_t n) override {
    if (addr_ < 0) return fail(EINVAL);
    if (n > 8192) n = 8192;
    return do_read(addr_, static_cast<uint8_t*>(buf), static_cast<uint16_t>(n)) < 0 ? -1 : static_cast<ssize_t>(n);
  }
  ssize_t write(const void* buf, size_t n) override {
    if (addr_ < 0) return fail(EINVAL);
    if (n > 8192) n = 8192;
    return do_write(addr_, static_cast<const uint8_t*>(buf), static_cast<uint16_t>(n)) < 0 ? -1
                                                                                           : static_cast<ssize_t>(n);
  }

 private:
  bool eeprom(int addr) { return sim_eeprom_present(bus_, addr); }
  bool chip(int addr) { return (bus_ == 0 && sim_rx_present(addr)) || eeprom(addr); }

  int do_write(int addr, const uint8_t* buf, uint16_t len) {
    if (!chip(addr)) return fail(ENXIO);
    if (len == 0) return 0;
    int& ptr = pointer_[addr];
    ptr = buf[0];
    bool e = eeprom(addr);
    for (uint16_t i = 1; i < len; i++) {
      int r = e ? sim_eeprom_write(bus_, addr, ptr, buf[i]) : sim_rx_write("i2c0", addr, ptr, buf[i]);
      if (r != 0) return fail(errno);
      ptr = (ptr + 1) & 0xFF;
    }
    return 0;
  }
  int do_read(int addr, uint8_t* buf, uint16_t len) {
    if (!chip(addr)) return fail(ENXIO);
    int& ptr = pointer_[addr];
    bool e = eeprom(addr);
    for (uint16_t i = 0; i < len; i++) {
      int r = e ? sim_eeprom_read(bus_, addr, ptr, &buf[i]) : sim_rx_read("i2c0", addr, ptr, &buf[i]);
      if (r != 0) return fail(errno);
      ptr = (ptr + 1) & 0xFF;
    }
    return 0;
  }

  int bus_;
  int addr_ = -1;
  std::map<int, int> pointer_;
};
}  // namespace

std::unique_ptr<SimDevice> sim_i2c_open(const char* path, int, int* err) {
  const char* n = path + strlen("/dev/i2c/");
  char* end = nullptr;
  long bus = strtol(n, &end, 10);
  if (end == n || *end || bus < 0 || bus > 4) {
    *err = ENOENT;
    return nullptr;
  }
  return std::make_unique<SimI2c>(static_cast<int>(bus));
}
