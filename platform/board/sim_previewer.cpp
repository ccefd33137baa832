// Simulated /dev/davinci_previewer: operation mode and configuration per
// descriptor (the driver's defaults until set) with the `len` checks.
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/board/ipipe_if.h"
#include "platform/board/sim_chain.h"
#include "platform/sys/sim_device.h"

namespace {
prev_continuous_config default_continuous() {
  prev_continuous_config c;
  // Clears the fields not named below as well, since the whole structure is copied out to callers.
  memset(&c, 0, sizeof c);
  c.bypass = 1;  // the capture port delivers YUV: the previewer passes it on
  c.input.image_width = 1920;
  c.input.image_height = 1080;
  c.input.ppln = 2200;
  c.input.lpfr = 1125;
  c.input.pix_fmt = 1;
  return c;
}

// A descriptor starts in single-shot mode without a loaded configuration. To become active in the
// chain it needs continuous mode first and a configuration second; closing or destroying it
// withdraws it.
class SimPreviewer : public SimDevice {
 public:
  ~SimPreviewer() override { sim_chain_update(this, SIM_CHAIN_PREVIEWER, false); }
  void on_close() override { sim_chain_update(this, SIM_CHAIN_PREVIEWER, false); }

  int ioctl(unsigned long request, void* arg) override {
    if (!arg) return fail(EFAULT);
    switch (request) {
      case PREV_S_OPER_MODE: {
        uint32_t m = *static_cast<uint32_t*>(arg);
        if (m != IMP_MODE_CONTINUOUS && m != IMP_MODE_SINGLE_SHOT) return fail(EINVAL);
        mode_ = m;
        // Setting the mode, even to the same value, drops the loaded state, so the configuration
        // has to be set again afterwards.
        loaded_ = false;
        break;
      }
      case PREV_G_OPER_MODE: *static_cast<uint32_t*>(arg) = mode_; return 0;
      case PREV_S_CONFIG: {
        auto* ch = static_cast<prev_channel_config*>(arg);
        if (ch->oper_mode != mode_) return fail(EINVAL);
        // Length 0 asks for the defaults, and the config pointer is not looked at. Any other
        // length must match the structure exactly, which keeps the copy below within bounds.
        if (ch->len == 0) cfg_ = default_continuous();
        else if (ch->len != sizeof(prev_continuous_config)) return fail(EINVAL);
        else if (!ch->config) return fail(EFAULT);
        else memcpy(&cfg_, ch->config, sizeof cfg_);
        loaded_ = true;
        break;
      }
      case PREV_G_CONFIG: {
        auto* ch = static_cast<prev_channel_config*>(arg);
        // The defaults in cfg_ are not handed out until a configuration has been set in the
        // current mode.
        if (ch->oper_mode != mode_ || !loaded_ || ch->len != sizeof(prev_continuous_config)) return fail(EINVAL);
        if (!ch->config) return fail(EFAULT);
        memcpy(ch->config, &cfg_, sizeof cfg_);
        return 0;
      }
      default: return fail(ENOTTY);
    }
    // Reached only after a successful set request; the get requests and the failures return
    // earlier and leave the chain as it was.
    sim_chain_update(this, SIM_CHAIN_PREVIEWER, mode_ == IMP_MODE_CONTINUOUS && loaded_);
    return 0;
  }

 private:
  uint32_t mode_ = IMP_MODE_SINGLE_SHOT;
  bool loaded_ = false;
  prev_continuous_config cfg_ = default_continuous();
};
}  // namespace

std::unique_ptr<SimDevice> sim_previewer_open(const char*, int, int*) { return std::make_unique<SimPreviewer>(); }
