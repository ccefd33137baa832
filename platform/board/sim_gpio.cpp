// Simulated board GPIO driver (/dev/dm365_gpio, /dev/TI81XX_GPIO): request 4
// sets a line from {pin, value}, request 2 reads one into value. The levels
// are one byte a line in <root>/sim/gpio (shared by every process of the
// board); every set is appended to <root>/sim/gpio.log as
// "<monotonic ms> <pin> <value>".
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sim_device.h"

namespace {
constexpr uint32_t kPins = 256;

class SimGpio : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    auto* g = static_cast<gpio_line*>(arg);
    if (!g) return fail(EFAULT);
    if (g->pin >= kPins) return fail(EINVAL);
    if (request == GPIO_SET_LINE) {
      qel_mkdirs(qel_path("/sim"));
      UniqueFd fd(open(qel_path("/sim/gpio").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      uint8_t v = g->value ? 1 : 0;
      if (!fd || pwrite(fd.get(), &v, 1, g->pin) != 1) return fail(EIO);
      UniqueFd log(open(qel_path("/sim/gpio.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (log) {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld %u %u\n", static_cast<long long>(qel_mono_ms()), g->pin, v);
        if (::write(log.get(), line, static_cast<size_t>(n)) < 0) return 0;
      }
      return 0;
    }
    if (request == GPIO_GET_LINE) {
      uint8_t v = 0;
      UniqueFd fd(open(qel_path("/sim/gpio").c_str(), O_RDONLY | O_CLOEXEC));
      if (fd && pread(fd.get(), &v, 1, g->pin) != 1) v = 0;
      g->value = v;
      return 0;
    }
    return fail(ENOTTY);
  }

};
}  // namespace

std::unique_ptr<SimDevice> sim_gpio_open(const char*, int, int*) { return std::make_unique<SimGpio>(); }
