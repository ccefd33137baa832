// Simulated /dev/davinci_resizer: operation mode and configuration per
// descriptor (the driver's defaults until set), the `len` checks of the
// configuration requests, and the one-shot resize (nearest sample).
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/board/ipipe_if.h"
#include "platform/board/sim_chain.h"
#include "platform/sys/sim_device.h"

namespace {
// Shared by all devices of the process. Each part keeps the set of devices that are ready, so
// repeated updates from one device count once, and closing one of two ready resizers leaves the
// part ready.
struct ChainState {
  std::mutex mutex;
  std::set<const void*> ready[2];
};
// Never destroyed: a device still open when the process exits is closed by
// the device table's destructor, which may run after this file's statics.
ChainState& chain() {
  static ChainState* s = new ChainState;
  return *s;
}
}  // namespace

// The device pointer serves only as a key and is never dereferenced. Erasing one that isn't in the
// set does nothing.
void sim_chain_update(const void* device, SimChainPart part, bool ready) {
  ChainState& c = chain();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (ready) c.ready[part].insert(device);
  else c.ready[part].erase(device);
}

// Both parts need at least one ready device; which resizer and which previewer they are doesn't
// matter.
bool sim_chain_ready() {
  ChainState& c = chain();
  std::lock_guard<std::mutex> lock(c.mutex);
  return !c.ready[SIM_CHAIN_RESIZER].empty() && !c.ready[SIM_CHAIN_PREVIEWER].empty();
}

namespace {
// The driver's default continuous configuration: both outputs off, full
// luma and chroma range.
rsz_continuous_config default_continuous() {
  rsz_continuous_config c;
  memset(&c, 0, sizeof c);
  c.yuv_y_min = 0;
  c.yuv_y_max = 255;
  c.yuv_c_min = 0;
  c.yuv_c_max = 255;
  return c;
}

// Output 1 stays disabled and without a size, so a resize with these defaults alone is refused
// with EINVAL until a configuration enables it.
rsz_single_shot_config default_single_shot() {
  rsz_single_shot_config c;
  memset(&c, 0, sizeof c);
  c.input.image_width = 640;
  c.input.image_height = 480;
  c.input.ppln = 648;
  c.input.lpfr = 490;
  c.input.pix_fmt = IPIPE_UYVY;
  c.output1.pix_fmt = IPIPE_UYVY;
  c.yuv_y_max = 255;
  c.yuv_c_max = 255;
  return c;
}

// Lines are the width's bytes rounded up to 32. The least size of a buffer
// of one picture of a driver pixel format (a plane for the luma and chroma
// formats); 0 when the format is unknown.
size_t stride_of(uint32_t fmt, uint32_t w) { return ((fmt == IPIPE_UYVY ? w * 2 : w) + 31) & ~31u; }
size_t picture_size(uint32_t fmt, uint32_t w, uint32_t h) {
  switch (fmt) {
    case IPIPE_UYVY:
    case IPIPE_420SP_Y:
    case IPIPE_420SP_C: return static_cast<size_t>(fmt == IPIPE_UYVY ? w * 2 : w) * h;
    case IPIPE_YUV420SP: return static_cast<size_t>(w) * h * 3 / 2;
  }
  return 0;
}

// Copies for each target position the source group at position * source / target, rounded down.
// Shrinking 480 rows to 240 takes rows 0, 2, 4; growing 240 to 480 takes 0, 0, 1, 1. The index
// stays below the source size, and the 64-bit product can't overflow. Widths count groups of bpp
// bytes, not always pixels.
void scale_plane(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh, size_t bpp,
                 size_t srcStride, size_t dstStride) {
  for (uint32_t r = 0; r < dh; r++) {
    const uint8_t* s = src + static_cast<size_t>(r * static_cast<uint64_t>(sh) / dh) * srcStride;
    uint8_t* d = dst + r * dstStride;
    for (uint32_t x = 0; x < dw; x++) memcpy(d + x * bpp, s + (x * static_cast<uint64_t>(sw) / dw) * bpp, bpp);
  }
}

class SimResizer : public SimDevice {
 public:
  // The device has to leave the ready set before its memory is freed, or a later object at the
  // same address could be taken for it. Doing this on close as well is harmless.
  ~SimResizer() override { sim_chain_update(this, SIM_CHAIN_RESIZER, false); }
  void on_close() override { sim_chain_update(this, SIM_CHAIN_RESIZER, false); }

  // Requests that change the mode or configuration leave the switch by break and reach the chain
  // update at the end; the others return directly.
  int ioctl(unsigned long request, void* arg) override {
    if (!arg) return fail(EFAULT);
    switch (request) {
      case RSZ_S_OPER_MODE: {
        uint32_t m = *static_cast<uint32_t*>(arg);
        if (m != IMP_MODE_CONTINUOUS && m != IMP_MODE_SINGLE_SHOT) return fail(EINVAL);
        mode_ = m;
        // Setting a mode, even the current one, drops the loaded state, so a configuration must be
        // set again before it can be read back or used.
        loaded_ = false;
        break;
      }
      case RSZ_G_OPER_MODE: *static_cast<uint32_t*>(arg) = mode_; return 0;
      case RSZ_S_CONFIG: {
        auto* ch = static_cast<rsz_channel_config*>(arg);
        // The configuration must name the mode already selected, so the mode has to be set first.
        if (ch->oper_mode != mode_) return fail(EINVAL);
        if (mode_ == IMP_MODE_CONTINUOUS) {
          if (ch->chain != 1) return fail(EINVAL);
          // A length of 0 asks for the defaults and needs no config pointer; any other length must
          // be exactly the struct's size.
          if (ch->len == 0) cont_ = default_continuous();
          else if (ch->len != sizeof(rsz_continuous_config)) return fail(EINVAL);
          else if (!ch->config) return fail(EFAULT);
          else memcpy(&cont_, ch->config, sizeof cont_);
        } else {
          if (ch->len == 0) ss_ = default_single_shot();
          else if (ch->len != sizeof(rsz_single_shot_config)) return fail(EINVAL);
          else if (!ch->config) return fail(EFAULT);
          else memcpy(&ss_, ch->config, sizeof ss_);
        }
        loaded_ = true;
        break;
      }
      case RSZ_G_CONFIG: {
        auto* ch = static_cast<rsz_channel_config*>(arg);
        if (ch->oper_mode != mode_ || !loaded_) return fail(EINVAL);
        if (!ch->config) return fail(EFAULT);
        if (mode_ == IMP_MODE_CONTINUOUS) {
          if (ch->len != sizeof(rsz_continuous_config)) return fail(EINVAL);
          memcpy(ch->config, &cont_, sizeof cont_);
        } else {
          if (ch->len != sizeof(rsz_single_shot_config)) return fail(EINVAL);
          memcpy(ch->config, &ss_, sizeof ss_);
        }
        return 0;
      }
      case RSZ_RESIZE: return resize(*static_cast<imp_convert*>(arg));
      default: return fail(ENOTTY);
    }
    // Only a continuous resizer with a loaded configuration and output 1 enabled counts as ready,
    // so switching to single-shot mode takes the device out of the chain.
    sim_chain_update(this, SIM_CHAIN_RESIZER, mode_ == IMP_MODE_CONTINUOUS && loaded_ && cont_.output1.enable);
    return 0;
  }

 private:

  int resize(const imp_convert& c) {
    if (mode_ != IMP_MODE_SINGLE_SHOT || !loaded_ || !ss_.output1.enable) return fail(EINVAL);
    const rsz_ss_input& in = ss_.input;
    const rsz_ss_output& out = ss_.output1;
    // A luma or chroma plane as input makes the output that plane too.
    uint32_t ofmt = (in.pix_fmt == IPIPE_420SP_Y || in.pix_fmt == IPIPE_420SP_C) && out.pix_fmt == IPIPE_YUV420SP
                        ? in.pix_fmt
                        : out.pix_fmt;
    // The resizer only scales and doesn't convert, so input and output formats must agree. A luma
    // or chroma plane with a YUV420SP output passes, because ofmt was set to the plane's format
    // above.
    if (in.image_width < 2 || in.image_height < 1 || out.width < 2 || out.height < 1 || ofmt != in.pix_fmt)
      return fail(EINVAL);
    size_t isize = picture_size(in.pix_fmt, in.image_width, in.image_height);
    size_t osize = picture_size(ofmt, out.width, out.height);
    if (!isize || !osize) return fail(EINVAL);
    if (!c.in_buff.offset || !c.out_buff1.offset) return fail(EFAULT);
    if (c.in_buff.size < 0 || c.out_buff1.size < 0 || static_cast<size_t>(c.in_buff.size) < isize ||
        static_cast<size_t>(c.out_buff1.size) < osize)
      return fail(EINVAL);
    // The offset fields are used directly as addresses in this process.
    const auto* src = reinterpret_cast<const uint8_t*>(c.in_buff.offset);
    auto* dst = reinterpret_cast<uint8_t*>(c.out_buff1.offset);
    uint32_t sw = in.image_width, sh = in.image_height, dw = out.width, dh = out.height;
    // The input format serves for both strides because ofmt was checked to equal it. A UYVY line
    // of 650 pixels is 1300 bytes, rounded up to 1312.
    size_t ss = stride_of(in.pix_fmt, sw), ds = stride_of(in.pix_fmt, dw);
    if (in.pix_fmt == IPIPE_UYVY) {  // pairs of pixels share their chroma: scale 4-byte groups
      scale_plane(src, sw / 2, sh, dst, dw / 2, dh, 4, ss, ds);
    } else if (in.pix_fmt == IPIPE_420SP_C) {
      // Each chroma pair takes 2 bytes and covers two pixels, hence half the width.
      scale_plane(src, sw / 2, sh, dst, dw / 2, dh, 2, ss, ds);
    } else {
      scale_plane(src, sw, sh, dst, dw, dh, 1, ss, ds);
      // The chroma plane follows the luma lines and has half the width and height: for 640x480 it
      // starts at byte 307200 and holds 320x240 pairs.
      if (in.pix_fmt == IPIPE_YUV420SP)
        scale_plane(src + ss * sh, sw / 2, sh / 2, dst + ds * dh, dw / 2, dh / 2, 2, ss, ds);
    }
    return 0;
  }

  // Each open descriptor has its own mode and configurations; both configurations are kept when
  // the mode changes, though loaded_ is cleared.
  uint32_t mode_ = IMP_MODE_SINGLE_SHOT;
  bool loaded_ = false;
  rsz_continuous_config cont_ = default_continuous();
  rsz_single_shot_config ss_ = default_single_shot();
};
}  // namespace

std::unique_ptr<SimDevice> sim_resizer_open(const char*, int, int*) { return std::make_unique<SimResizer>(); }
