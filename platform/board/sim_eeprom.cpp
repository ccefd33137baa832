#include "platform/board/sim_eeprom.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/board_type.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/sys/sim_faults.h"

namespace {
constexpr int kEdidAddr = 0x50;
constexpr const char* kInputEeprom = "/sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom";
constexpr const char* kMonitor = "/sim/monitor_edid";

bool dm8107() {
  int t = get_boardtype();
  return t == BOARD_DM8107 || t == BOARD_DM8107_B;
}

// The file behind the chip that answers now; empty when none does.
std::string chip_file(int bus, int addr) {
  if (addr != kEdidAddr) return "";
  std::string f;
  if (dm8107()) {
    if (bus == 4) f = kMonitor;
  } else if (bus == 0) {
    if (sim_gpio_level(82)) f = kInputEeprom;
    else if (sim_gpio_level(45)) f = kMonitor;
  }
  if (f.empty()) return f;
  std::string p = qel_path(f.c_str());
  return access(p.c_str(), F_OK) == 0 ? p : "";
}

// The chip's file for one byte's access, or "" with errno set: no chip,
// a register out of range, or an injected fault.
std::string byte_access(int bus, int addr, int reg) {
  std::string f = chip_file(bus, addr);
  if (f.empty() || reg < 0 || reg > 255) {
    errno = ENXIO;
    return "";
  }
  char path[64];
  snprintf(path, sizeof path, "/dev/i2c/%d@0x%02x:0x%02x", bus, kEdidAddr, reg);
  if (int e = sim_fault_check("i2c", path, 0)) {
    errno = e;
    return "";
  }
  return f;
}
}  // namespace

int sim_gpio_level(unsigned pin) {
  uint8_t v = 0;
  UniqueFd fd(open(qel_path("/sim/gpio").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || pread(fd.get(), &v, 1, pin) != 1) return 0;
  return v ? 1 : 0;
}

bool sim_eeprom_present(int bus, int addr) { return !chip_file(bus, addr).empty(); }

int sim_eeprom_read(int bus, int addr, int reg, uint8_t* val) {
  std::string f = byte_access(bus, addr, reg);
  if (f.empty()) return -1;
  UniqueFd fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  if (pread(fd.get(), val, 1, reg) != 1) *val = 0xFF;  // beyond a short file: erased
  return 0;
}

int sim_eeprom_write(int bus, int addr, int reg, uint8_t val) {
  std::string f = byte_access(bus, addr, reg);
  if (f.empty()) return -1;
  // Write-protected: the chip acknowledges and keeps its contents.
  if (f.find("0-0050") != std::string::npos && !sim_gpio_level(44)) return 0;
  UniqueFd fd(open(f.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || pwrite(fd.get(), &val, 1, reg) != 1) return -1;
  return 0;
}
