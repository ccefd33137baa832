/*
 * Drives the DaVinci resizer and previewer devices in two ways. For the continuous chain, the
 * previewer and resizer are each switched to continuous mode and the caller receives an open
 * descriptor, which it later hands back to be closed. For memory-to-memory scaling, a handle owns
 * one resizer descriptor in single-shot mode, and each pass loads a configuration into the device
 * before running it on a source and a destination buffer. The configuration stays in the device
 * rather than in the handle, so a run uses whatever was configured last. A failed configuration
 * closes the handle's device, and only creating a new handle opens it again.
 */
#include "encode_vga_h264/dmai/resize.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "platform/board/ipipe_if.h"
#include "platform/sys/sys_dev.h"

const Resize_Attrs Resize_Attrs_DEFAULT = {Resize_WindowType_TRIANGULAR, Resize_WindowType_TRIANGULAR,
                                           Resize_FilterType_BICUBIC, Resize_FilterType_BICUBIC, 14};

// Handle for single-shot scaling; it owns the descriptor. A failed pass leaves the object
// allocated with the descriptor at -1, so the caller still has to delete it.
struct Resize_Object {
  int fd;  // -1 when closed
};

namespace {
const char kResizer[] = "/dev/davinci_resizer";
const char kPreviewer[] = "/dev/davinci_previewer";

// Opens a device so that the descriptor is above 0: the callers' results use
// 0 for "could not open".
int open_above_zero(const char* path) {
  int fd = sys_open(path, O_RDWR);
  // The second open happens while 0 is still taken, so it must get a higher number; closing 0
  // first would let the same number come back. If the second open fails, 0 is closed all the same
  // and the failure is returned.
  if (fd == 0) {
    int again = sys_open(path, O_RDWR);
    sys_close(0);
    fd = again;
  }
  return fd;
}

// Callers log errno before calling this, because closing may change it.
int fail_close(int fd) {
  sys_close(fd);
  return -1;
}

// Address of the first pixel of the buffer's window. The x offset counts two bytes a pixel, as
// UYVY has: with 1440-byte lines, x = 16 and y = 2 give 2 * 1440 + 32 = 2912 bytes past the start.
uintptr_t buffer_address(Buffer_Handle h) {
  BufferGfx_Dimensions dim;
  BufferGfx_getDimensions(h, &dim);
  return reinterpret_cast<uintptr_t>(Buffer_getUserPtr(h)) + static_cast<uintptr_t>(dim.y) * dim.lineLength +
         static_cast<uintptr_t>(dim.x) * 2;
}
}  // namespace

// Returns a descriptor above 0 that the caller must close with Resizer_continuous_delete, 0 when
// the device could not be opened, or -1 when a later step failed and the descriptor is already
// closed.
int Resizer_continuous_config(void) {
  int fd = open_above_zero(kResizer);
  if (fd <= 0) {
    Dmai_err("[Resize] Cannot open resize device \n");
    return 0;
  }
  uint32_t mode = IMP_MODE_CONTINUOUS;
  if (sys_ioctl(fd, RSZ_S_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Can't set operation mode (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  // The mode is read back into the same variable, so the comparison below tests what the driver
  // reports and not what was requested.
  if (sys_ioctl(fd, RSZ_G_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Can't get operation mode (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  if (mode != IMP_MODE_CONTINUOUS) {
    Dmai_err("[Resize] Failed to set mode to continuous in resizer\n");
    return fail_close(fd);
  }
  Dmai_dbg("[Resize] Successfully set mode to continuous in resizer\n");
  rsz_channel_config ch;
  memset(&ch, 0, sizeof ch);
  ch.oper_mode = IMP_MODE_CONTINUOUS;
  ch.chain = 1;
  // A zero length with no configuration block makes the driver load its defaults. They have to be
  // in place before the read below, which fetches them as the starting point.
  ch.len = 0;
  ch.config = nullptr;
  if (sys_ioctl(fd, RSZ_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting default configuration in resizer (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  rsz_continuous_config cfg;
  memset(&cfg, 0, sizeof cfg);
  // From here the channel record points at cfg, so the read fills it and the next write sends it
  // with the edits made in between. Without the read, every field not set here would go to the
  // driver as zero.
  ch.len = sizeof cfg;
  ch.config = &cfg;
  if (sys_ioctl(fd, RSZ_G_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in getting channel configuration from resizer (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  // Only the first output is turned on here; Resizer_B_config adds the second one later on the
  // same descriptor.
  cfg.output1.enable = 1;
  cfg.output2.enable = 0;
  if (sys_ioctl(fd, RSZ_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting resizer configuration (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  Dmai_dbg("[Resize] Resizer initialized\n");
  return fd;
}

// Same sequence and same three kinds of result as Resizer_continuous_config, for the previewer:
// set and verify the mode, load defaults, read them, then write them back with no field changed.
int Previewer_continuous_config(void) {
  int fd = open_above_zero(kPreviewer);
  if (fd <= 0) {
    Dmai_err("[Resize] Cannot open previewer device \n");
    return 0;
  }
  uint32_t mode = IMP_MODE_CONTINUOUS;
  if (sys_ioctl(fd, PREV_S_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Can't set operation mode in previewer (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  if (sys_ioctl(fd, PREV_G_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Can't get operation mode from previewer (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  if (mode != IMP_MODE_CONTINUOUS) {
    Dmai_err("[Resize] failed to set mode to continuous in previewer\n");
    return fail_close(fd);
  }
  Dmai_dbg("[Resize] Operating mode changed successfully to continuous in previewer");
  prev_channel_config ch;
  memset(&ch, 0, sizeof ch);
  ch.oper_mode = mode;
  ch.len = 0;
  ch.config = nullptr;
  if (sys_ioctl(fd, PREV_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting default previewer configuration (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  prev_continuous_config cfg;
  memset(&cfg, 0, sizeof cfg);
  ch.len = sizeof cfg;
  ch.config = &cfg;
  if (sys_ioctl(fd, PREV_G_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in getting configuration from previewer (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  if (sys_ioctl(fd, PREV_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting previewer configuration (%s)\n", strerror(errno));
    return fail_close(fd);
  }
  Dmai_dbg("[Resize] Previewer initialized\n");
  return fd;
}

int Resizer_continuous_delete(int fd) {
  // Both failure results of the configuration functions, 0 and -1, land here and count as nothing
  // to close, so a caller can pass on the stored result unchecked.
  if (fd <= 0) return 0;
  if (sys_close(fd) < 0) {
    Dmai_err("[Resize] Failed to close resizer device (%s)\n", strerror(errno));
    return -3;
  }
  return 0;
}

int Previewer_continuous_delete(int fd) {
  if (fd <= 0) return 0;
  if (sys_close(fd) < 0) {
    Dmai_err("[Resize] Failed to close previewer device (%s)\n", strerror(errno));
    return -3;
  }
  return 0;
}

// Adds a second, YUV 4:2:0 semi-planar output of the given size to a resizer already set up for
// continuous mode. It starts from the current configuration and does not reload defaults, which
// keeps the first output as it was. On failure the descriptor stays open and still belongs to the
// caller.
int Resizer_B_config(int rsz_fd, int width, int height) {
  rsz_continuous_config cfg;
  memset(&cfg, 0, sizeof cfg);
  rsz_channel_config ch;
  memset(&ch, 0, sizeof ch);
  ch.oper_mode = IMP_MODE_CONTINUOUS;
  ch.chain = 1;
  ch.len = sizeof cfg;
  ch.config = &cfg;
  if (sys_ioctl(rsz_fd, RSZ_G_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in getting channel configuration from resizer (%s)\n", strerror(errno));
    return -1;
  }
  cfg.output2.enable = 1;
  cfg.output2.pix_fmt = IPIPE_YUV420SP;
  cfg.output2.width = static_cast<uint32_t>(width);
  cfg.output2.height = static_cast<uint32_t>(height);
  if (sys_ioctl(rsz_fd, RSZ_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting resizer configuration (%s)\n", strerror(errno));
    return -1;
  }
  Dmai_dbg("[Resize] Resizer initialized\n");
  return 0;
}

// Maps a buffer's colour space to the driver's pixel format; only these two have one, and others
// give -1.
int pixFormatConversion(ColorSpace_Type cs) {
  switch (cs) {
    case ColorSpace_YUV420PSEMI: return IPIPE_YUV420SP;
    case ColorSpace_UYVY: return IPIPE_UYVY;
    default: return -1;
  }
}

// Returns a handle whose device is confirmed to be in single-shot mode, or null with everything
// released. No picture size is set yet: that comes from Resize_config or Resize_420SP.
Resize_Handle Resize_create(const Resize_Attrs* attrs) {
  assert(attrs);
  auto* h = new (std::nothrow) Resize_Object;
  if (!h) {
    Dmai_err("[Resize] Failed to allocate space for Framecopy Object\n");
    return nullptr;
  }
  h->fd = sys_open(kResizer, O_RDWR);
  // Unlike the continuous functions, 0 is a valid descriptor here, since failure is reported by a
  // null handle.
  if (h->fd < 0) {
    Dmai_err("[Resize] Failed to open %s\n", kResizer);
    delete h;
    return nullptr;
  }
  uint32_t mode = IMP_MODE_SINGLE_SHOT;
  if (sys_ioctl(h->fd, RSZ_S_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Resizer can't set operation mode\n");
    Resize_delete(h);
    return nullptr;
  }
  if (sys_ioctl(h->fd, RSZ_G_OPER_MODE, &mode) < 0) {
    Dmai_err("[Resize] Resizer can't get operation mode\n");
    Resize_delete(h);
    return nullptr;
  }
  if (mode != IMP_MODE_SINGLE_SHOT) {
    Dmai_err("[Resize] Resizer can't set operation mode single shot, the mode is %d\n", static_cast<int>(mode));
    Resize_delete(h);
    return nullptr;
  }
  return h;
}

namespace {
// The checks shared by Resize_config and Resize_420SP; 0 or -5.
Int check_buffers(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf, BufferGfx_Dimensions* src,
                  BufferGfx_Dimensions* dst) {
  if (!hResize) {
    Dmai_err("[Resize] Resize_Handle parameter must not be NULL\n");
    return Dmai_EINVAL;
  }
  if (!hSrcBuf) {
    Dmai_err("[Resize] Source buffer parameter must not be NULL\n");
    return Dmai_EINVAL;
  }
  if (!hDstBuf) {
    Dmai_err("[Resize] Destination buffer parameter must not be NULL\n");
    return Dmai_EINVAL;
  }
  if (Buffer_getType(hSrcBuf) != Buffer_Type_GRAPHICS || Buffer_getType(hDstBuf) != Buffer_Type_GRAPHICS) {
    Dmai_err("[Resize] Src and dst buffers need to be graphics buffers\n");
    return Dmai_EINVAL;
  }
  // The sizes are filled in only after the null and type checks pass, so callers may use them only
  // when the result is 0.
  BufferGfx_getDimensions(hSrcBuf, src);
  BufferGfx_getDimensions(hDstBuf, dst);
  // These two checks must come before the ratios below, which divide by the destination size.
  if (dst->width <= 0) {
    Dmai_err("[Resize] Destination buffer width must be greater than zero\n");
    return Dmai_EINVAL;
  }
  if (dst->height <= 0) {
    Dmai_err("[Resize] Destination buffer height must be greater than zero\n");
    return Dmai_EINVAL;
  }
  // For example, 736-byte lines pass (23 * 32), while 720-byte lines leave a remainder of 16 and
  // are refused.
  if (src->lineLength % 32) {
    Dmai_err("[Resize] Source buffer pitch must be a multiple of 32 bytes\n");
    return Dmai_EINVAL;
  }
  if (dst->lineLength % 32) {
    Dmai_err("[Resize] Destination buffer pitch must be a multiple of 32 bytes\n");
    return Dmai_EINVAL;
  }
  // Ratios in 1/256 units, rounded down: 256 is unscaled, 32 is 8x enlargement and 4096 is 16x
  // reduction. Going to 720 wide, a 90-wide source gives 32 and passes, but 89 gives 31 and is
  // refused. From 1920 wide, 120 gives 4096 and passes, but 119 gives 4130 and is refused. An
  // empty source gives 0 and fails the enlargement check.
  long hr = static_cast<long>(src->width) * 256 / dst->width;
  long vr = static_cast<long>(src->height) * 256 / dst->height;
  if (hr <= 31) {
    Dmai_err("[Resize] Horizontal up-scaling must not exceed 8x\n");
    return Dmai_EINVAL;
  }
  if (hr > 4096) {
    Dmai_err("[Resize] Horizontal down-scaling must not exceed 1/16x\n");
    return Dmai_EINVAL;
  }
  if (vr <= 31) {
    Dmai_err("[Resize] Vertical up-scaling must not exceed 8x\n");
    return Dmai_EINVAL;
  }
  if (vr > 4096) {
    Dmai_err("[Resize] Vertical down-scaling must not exceed 1/16x\n");
    return Dmai_EINVAL;
  }
  return Dmai_EOK;
}

// Resetting the descriptor keeps Resize_delete from closing it a second time after a failed pass.
void close_resizer(Resize_Handle h) {
  if (h->fd >= 0) sys_close(h->fd);
  h->fd = -1;
}

// Loads the single-shot defaults, sets one pass and reads it back; 0 or -1
// (the device is then closed).
Int configure_pass(Resize_Handle h, uint32_t inW, uint32_t inH, uint32_t inFmt, uint32_t outW, uint32_t outH,
                   uint32_t outFmt) {
  rsz_single_shot_config cfg;
  memset(&cfg, 0, sizeof cfg);
  rsz_channel_config ch;
  memset(&ch, 0, sizeof ch);
  ch.oper_mode = IMP_MODE_SINGLE_SHOT;
  // Single-shot passes read from memory, so the resizer is not chained as it is in continuous
  // mode.
  ch.chain = 0;
  ch.len = 0;
  if (sys_ioctl(h->fd, RSZ_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting default configuration for single shot mode\n");
    close_resizer(h);
    return Dmai_EFAIL;
  }
  ch.len = sizeof cfg;
  ch.config = &cfg;
  if (sys_ioctl(h->fd, RSZ_G_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in getting resizer channel configuration from driver\n");
    close_resizer(h);
    return Dmai_EFAIL;
  }
  cfg.input.image_width = inW;
  cfg.input.image_height = inH;
  // Both values follow the input size of this pass: 720x576 gives 728 and 586, and its 720x288
  // chroma pass gives 728 and 298.
  cfg.input.ppln = inW + 8;
  cfg.input.lpfr = inH + 10;
  cfg.input.pix_fmt = inFmt;
  cfg.output1.pix_fmt = outFmt;
  cfg.output1.enable = 1;
  cfg.output1.width = outW;
  cfg.output1.height = outH;
  cfg.output2.enable = 0;
  if (sys_ioctl(h->fd, RSZ_S_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in setting default configuration for single shot mode\n");
    close_resizer(h);
    return Dmai_EFAIL;
  }
  if (sys_ioctl(h->fd, RSZ_G_CONFIG, &ch) < 0) {
    Dmai_err("[Resize] Error in getting configuration from driver\n");
    close_resizer(h);
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

// Runs the pass configured last, on user-space addresses. A failure here leaves the device open,
// unlike one in configure_pass.
int run_resize(Resize_Handle h, uintptr_t src, int32_t srcSize, uintptr_t dst, int32_t dstSize) {
  imp_convert c;
  memset(&c, 0, sizeof c);
  c.in_buff = {-1, 0, src, srcSize};
  c.out_buff1 = {-1, 1, dst, dstSize};
  if (sys_ioctl(h->fd, RSZ_RESIZE, &c) < 0) {
    Dmai_err("[Resize] Failed RSZ_RESIZE\n");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}
}  // namespace

// Prepares the device for Resize_execute. Call it again when the picture sizes or formats change,
// and after Resize_420SP, which leaves its own chroma settings in the device.
Int Resize_config(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf) {
  BufferGfx_Dimensions src, dst;
  if (Int r = check_buffers(hResize, hSrcBuf, hDstBuf, &src, &dst)) return r;
  int inFmt = pixFormatConversion(BufferGfx_getColorSpace(hSrcBuf));
  int outFmt = pixFormatConversion(BufferGfx_getColorSpace(hDstBuf));
  return configure_pass(hResize, static_cast<uint32_t>(src.width), static_cast<uint32_t>(src.height),
                        static_cast<uint32_t>(inFmt), static_cast<uint32_t>(dst.width),
                        static_cast<uint32_t>(dst.height), static_cast<uint32_t>(outFmt));
}

Int Resize_execute(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf) {
  assert(hResize && hSrcBuf && hDstBuf);
  uintptr_t src = buffer_address(hSrcBuf), dst = buffer_address(hDstBuf);
  // Both start addresses must be 32-byte aligned. With an aligned buffer and line length, x has to
  // be a multiple of 16: x = 16 adds 32 bytes, while x = 8 adds 16 and trips the assert.
  assert(src % 32 == 0 && dst % 32 == 0);
  if (run_resize(hResize, src, Buffer_getSize(hSrcBuf), dst, Buffer_getSize(hDstBuf)) < 0) return Dmai_EFAIL;
  // The destination now holds a whole picture of its own size.
  BufferGfx_Dimensions dim;
  BufferGfx_getDimensions(hDstBuf, &dim);
  Int32 size = dim.lineLength * dim.height;
  // Semi-planar 4:2:0 carries half as many chroma lines as luma lines: 736-byte lines by 576 give
  // 423936 bytes of luma and 635904 in total.
  if (BufferGfx_getColorSpace(hDstBuf) == ColorSpace_YUV420PSEMI) size = size * 3 / 2;
  Buffer_setNumBytesUsed(hDstBuf, size);
  return Dmai_EOK;
}

// Scales a semi-planar picture in two passes, luma and then chroma, and needs no earlier
// Resize_config. Each pass must run before the next is configured, because the new settings
// replace the old ones. If the chroma pass fails, the destination already holds the new luma, but
// its byte count is not updated.
Int Resize_420SP(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf) {
  BufferGfx_Dimensions src, dst;
  if (Int r = check_buffers(hResize, hSrcBuf, hDstBuf, &src, &dst)) return r;
  int outFmt = pixFormatConversion(BufferGfx_getColorSpace(hDstBuf));
  uint32_t iw = static_cast<uint32_t>(src.width), ih = static_cast<uint32_t>(src.height);
  uint32_t ow = static_cast<uint32_t>(dst.width), oh = static_cast<uint32_t>(dst.height);
  uintptr_t srcY = buffer_address(hSrcBuf), dstY = buffer_address(hDstBuf);
  // Luma.
  if (configure_pass(hResize, iw, ih, IPIPE_420SP_Y, ow, oh, static_cast<uint32_t>(outFmt)) < 0) return Dmai_EFAIL;
  if (run_resize(hResize, srcY, static_cast<int32_t>(iw * ih), dstY, static_cast<int32_t>(ow * oh)) < 0)
    return Dmai_EFAIL;
  // Chroma: each chroma plane starts after the luma lines of its buffer
  // (line length x height; for a 720-wide picture with 736-byte lines that is
  // 16 bytes a line after width x height).
  uintptr_t srcC = srcY + static_cast<uintptr_t>(src.lineLength) * ih;
  uintptr_t dstC = dstY + static_cast<uintptr_t>(dst.lineLength) * oh;
  // Interleaved chroma is as wide in bytes as the luma but has half the lines, so 720x576 is
  // scaled here as 720x288.
  if (configure_pass(hResize, iw, ih / 2, IPIPE_420SP_C, ow, oh / 2, static_cast<uint32_t>(outFmt)) < 0)
    return Dmai_EFAIL;
  if (run_resize(hResize, srcC, static_cast<int32_t>(iw * (ih / 2)), dstC, static_cast<int32_t>(ow * oh / 2)) < 0)
    return Dmai_EFAIL;
  Buffer_setNumBytesUsed(hDstBuf, static_cast<Int32>(ow * oh * 3 / 2));
  return Dmai_EOK;
}

// Accepts null and handles whose device a failed pass has already closed; the result is 0 in each
// case.
Int Resize_delete(Resize_Handle hResize) {
  if (hResize) {
    close_resizer(hResize);
    delete hResize;
  }
  return Dmai_EOK;
}
