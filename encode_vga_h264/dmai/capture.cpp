/*
 * Runs the V4L2 capture device and the previewer and resizer chain that goes with it. Creation
 * sets up the chain, opens the device, fixes input and standard, sets format, rate and crop,
 * queues the buffers and starts streaming last; a failure on the way is undone by release.
 * Pictures then circulate: Capture_get dequeues one and marks its descriptor used, and Capture_put
 * queues a buffer in a used descriptor. Standards are translated to driver numbers through the
 * table stds, which all handles share, so the table must be chosen before a standard is detected.
 */
#include "encode_vga_h264/dmai/capture.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "encode_vga_h264/dmai/resize.h"
#include "platform/sys/dev_fd.h"
#include "platform/sys/sys_dev.h"

// Indexed by the attributes' videoInput and compared with the input names the driver lists, so the
// order must follow the Capture_Input values.
const char* const captureInputString[Capture_Input_COUNT] = {"SVIDEO", "COMPOSITE", "COMPONENT"};

// The device path of this record is also the one the custom-timing calls open when they are given
// no handle.
const Capture_Attrs Capture_Attrs_DM365_DEFAULT = {
    3, Capture_Input_COMPONENT, -1, -1, -1, -1, "/dev/video0", FALSE, VideoStd_AUTO, -1, ColorSpace_YUV420PSEMI, nullptr};
const Capture_Attrs Capture_Attrs_DM6446_DM355_DEFAULT = {
    3, Capture_Input_COMPOSITE, -1, -1, -1, -1, "/dev/video0", FALSE, VideoStd_AUTO, -1, ColorSpace_NOTSET, nullptr};
const Capture_Attrs Capture_Attrs_DM6467_DEFAULT = {
    3, Capture_Input_COMPONENT, -1, -1, -1, -1, "/dev/video0", FALSE, VideoStd_AUTO, -1, ColorSpace_NOTSET, nullptr};

// With 1, creation configures the resizer and previewer chain before it opens the device; with any
// other value that step is left out.
uint16_t captureChainMode = 1;

// Standard numbers, indexed by VideoStd_Type. The default table is the
// VGA/YPbPr receiver's (V4L2-style bit masks; 0xB000 and 0xFF are the NTSC
// and PAL masks), then the HDMI/DVI receiver's enumeration (80 HDMI auto,
// 55 custom timing, 7 VGA auto) and the SDI receiver's (17 auto, 16 custom).
uint64_t stds[VideoStd_COUNT] = {
    /*   0 */ 0, 0, 0, 0, 0, 0xB000, 0xFF, 0x40000000,
    /*   8 */ 0x80000000, 0x1000000000000, 0x80000000000000, 0x40000000000000, 0x2000000000000, 0x4000000000000, 0x200000000000000, 0x100000000000000,
    /*  16 */ 0x400000000000000, 0x1000000000000000, 0x2000000000000000, 0x4000000000000000, 0x800000000000000, 0x8000000000000000, 0x8000000000000, 0x10000000000000,
    /*  24 */ 0x10000000, 0x100000000, 0x20000000, 0x200000000, 0x400000000, 0x800000000, 0x1000000000, 0x2000000000,
    /*  32 */ 0x4000000000, 0x8000000000, 0x10000000000, 0, 0, 0, 0, 0,
    /*  40 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  48 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  56 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  64 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  72 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  80 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  88 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  96 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 104 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 112 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 120 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 128 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 136 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 144 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 152 */ 0, 0, 0, 0, 0, 0, 0,
};
// Several standards share a number here: 42 stands at 9 and 10, 46 at 31 and 32, and 55 at 39 and
// 154. Turning a number back into a standard gives the lower index, so the order of entries
// matters.
const uint64_t hdmi_stds[VideoStd_COUNT] = {
    /*   0 */ 0, 0, 0, 0, 8, 0, 0, 0,
    /*   8 */ 0, 42, 42, 0, 44, 0, 0, 0,
    /*  16 */ 0, 1, 12, 5, 65, 7, 57, 61,
    /*  24 */ 58, 56, 59, 60, 66, 62, 63, 46,
    /*  32 */ 46, 64, 67, 3, 13, 14, 6, 55,
    /*  40 */ 20, 21, 0, 73, 69, 71, 70, 68,
    /*  48 */ 0, 0, 0, 72, 0, 0, 0, 0,
    /*  56 */ 0, 0, 78, 74, 77, 75, 0, 76,
    /*  64 */ 0, 0, 0, 0, 0, 0, 80, 28,
    /*  72 */ 38, 32, 81, 82, 83, 84, 85, 86,
    /*  80 */ 87, 88, 89, 90, 91, 92, 93, 94,
    /*  88 */ 95, 96, 97, 98, 99, 100, 101, 102,
    /*  96 */ 103, 16, 18, 17, 19, 23, 24, 26,
    /* 104 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 112 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 120 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 128 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 136 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 144 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 152 */ 0, 0, 55, 105, 106, 33, 40,
};
// Shared numbers are frequent here too. The lowest index wins on the way back: 4 gives 109 rather
// than 148, and 11 gives 119 rather than 143.
const uint64_t sdi_stds[VideoStd_COUNT] = {
    /*   0 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*   8 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  16 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  24 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  32 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  40 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  48 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  56 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  64 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  72 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  80 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  88 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /*  96 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 104 */ 17, 16, 0, 0, 0, 4, 0, 0,
    /* 112 */ 0, 0, 0, 0, 0, 0, 0, 11,
    /* 120 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 128 */ 0, 0, 0, 0, 2, 2, 0, 0,
    /* 136 */ 3, 3, 1, 1, 10, 9, 9, 11,
    /* 144 */ 12, 13, 14, 15, 4, 4, 5, 6,
    /* 152 */ 7, 8, 0, 0, 0, 0, 0,
};

namespace {

// The first table index holding a number; -1 when none does.
int std_index(uint64_t number) {
  // The search runs over the table currently in force, so the same number can mean another
  // standard after Capture_setasHDMI or Capture_setasSDI. A 0 matches the first empty entry, index
  // 0.
  for (int i = 0; i < VideoStd_COUNT; i++)
    if (stds[i] == number) return i;
  return -1;
}

// Guards the use of a caller's standard as an index into stds.
bool std_is_valid(int s) { return s >= 0 && s < VideoStd_COUNT; }

// Releases what a capture object holds, in order: streaming, buffers,
// device, then the image pipe; frees the object. The last failure's code.
// A creation that fails also gives the table's buffers it took back.
Int release(Capture_Handle h, bool giveBack = false) {
  // Works on a half-built object as well: each descriptor still at -1 is skipped. A failing step
  // does not stop the later ones, so as much as possible is released.
  Int ret = Dmai_EOK;
  if (h->fd >= 0) {
    if (h->started) {
      uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Streaming stops first, which makes the driver let go of all queued buffers before they can
      // return to the table.
      if (sys_ioctl(h->fd, VIDIOC_STREAMOFF, &type) < 0) {
        Dmai_err("[Capture] VIDIOC_STREAMOFF failed (%s)\n", strerror(errno));
        ret = Dmai_EFAIL;
      }
      h->started = 0;
    }
    if (sys_close(h->fd) < 0) {
      Dmai_err("[Capture] Failed to close capture device (%s)\n", strerror(errno));
      ret = Dmai_EIO;
    }
    h->fd = -1;
    // Only a failed creation returns the buffers to the table. An ordinary delete just forgets the
    // descriptors and leaves the state of the table's buffers as it is.
    if (giveBack)
      for (_VideoBufDesc& d : h->bufDescs) BufTab_freeBuf(d.hBuf);
    h->bufDescs.clear();
  }
  if (h->previewerFd >= 0) {
    if (Int r = Previewer_continuous_delete(h->previewerFd)) ret = r;
    h->previewerFd = -1;
  }
  if (h->resizerFd >= 0) {
    if (Int r = Resizer_continuous_delete(h->resizerFd)) ret = r;
    h->resizerFd = -1;
  }
  delete h;
  return ret;
}

// Gives the driver numBufs user-pointer buffers taken from the table's free
// buffers and queues them. On failure the buffers taken go back to the table.
int user_alloc(Capture_Handle h, Int numBufs) {
  v4l2_requestbuffers req;
  memset(&req, 0, sizeof req);
  // The driver may lower the count it is asked for. Fewer buffers than requested is treated as a
  // failure, since the loop below queues exactly numBufs of them.
  req.count = static_cast<uint32_t>(numBufs);
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_USERPTR;
  if (numBufs <= 0 || sys_ioctl(h->fd, VIDIOC_REQBUFS, &req) < 0 || req.count < static_cast<uint32_t>(numBufs))
    return -1;
  std::vector<_VideoBufDesc> descs(static_cast<size_t>(numBufs));
  // The argument is the number of descriptors that already hold a buffer. If no free buffer is
  // found for index 2, buffers 0 and 1 go back; if queueing index 2 fails, its own buffer goes
  // back too, hence i + 1.
  auto give_back = [&](size_t n) {
    for (size_t i = 0; i < n; i++) BufTab_freeBuf(descs[i].hBuf);
  };
  for (size_t i = 0; i < descs.size(); i++) {
    Buffer_Handle b = BufTab_getFreeBuf(h->hBufTab);
    if (!b) {
      give_back(i);
      return -1;
    }
    _VideoBufDesc& d = descs[i];
    memset(&d.v4l2buf, 0, sizeof d.v4l2buf);
    // The driver's index equals the position in the vector. Capture_get relies on this to find the
    // descriptor from a dequeued index.
    d.v4l2buf.index = static_cast<uint32_t>(i);
    d.v4l2buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d.v4l2buf.memory = V4L2_MEMORY_USERPTR;
    d.v4l2buf.m.userptr = reinterpret_cast<unsigned long>(Buffer_getUserPtr(b));
    d.v4l2buf.length = static_cast<uint32_t>(Buffer_getSize(b));
    d.hBuf = b;
    d.used = 0;
    if (sys_ioctl(h->fd, VIDIOC_QBUF, &d.v4l2buf) < 0) {
      give_back(i + 1);
      return -1;
    }
  }
  // The object gets the descriptors only once every buffer is queued. After a failure its list is
  // still empty, so release does not free the same buffers a second time.
  h->bufDescs = std::move(descs);
  return 0;
}

// The continuous previewer and resizer chain (and resizer B for a second
// picture). 0, or -1 with the line.
int configure_chain(Capture_Object* h, bool withB, Int32 bWidth, Int32 bHeight) {
  // The resizer comes first because resizer B is configured on the same descriptor. Each
  // descriptor is stored as soon as it is valid, so a later failure leaves it for release to
  // close. A result of 0 counts as a failure.
  int r = Resizer_continuous_config();
  if (r > 0) {
    h->resizerFd = r;
    if (withB && Resizer_B_config(r, bWidth, bHeight) < 0) {
      Dmai_err("[Capture] Unable to configure Resizer B");
      return -1;
    }
    int p = Previewer_continuous_config();
    if (p > 0) h->previewerFd = p;
  }
  if (h->resizerFd < 0 || h->previewerFd < 0) {
    Dmai_err("[Capture] Unable to configure Resizer\n");
    return -1;
  }
  return 0;
}

// The device must be a V4L2 streaming capture device with cropping
// capabilities. 0, or -1 with the line.
int check_device(Capture_Object* h, const char* dev) {
  v4l2_capability cap;
  memset(&cap, 0, sizeof cap);
  if (sys_ioctl(h->fd, VIDIOC_QUERYCAP, &cap) < 0) {
    if (errno == EINVAL) Dmai_err("[Capture] %s is no V4L2 device\n", dev);
    else Dmai_err("[Capture] Failed VIDIOC_QUERYCAP on %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
    Dmai_err("[Capture] %s is not a video capture device\n", dev);
    return -1;
  }
  if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
    Dmai_err("[Capture] %s does not support streaming i/o\n", dev);
    return -1;
  }

  // Only the success of this query matters; the limits it returns are not used.
  v4l2_cropcap cropCap;
  memset(&cropCap, 0, sizeof cropCap);
  cropCap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys_ioctl(h->fd, VIDIOC_CROPCAP, &cropCap) < 0) {
    Dmai_err("[Capture] VIDIOC_CROPCAP failed on %s (%s)\n", dev, strerror(errno));
    return -1;
  }

  return 0;
}

// The picture format: the size, NV12 or UYVY, progressive; the driver must
// keep the pixel format asked for. 0, or -1 with the line.
int set_format(Capture_Object* h, const char* dev, const Capture_Attrs* attrs, Int32 width, Int32 height) {
  v4l2_format fmt;
  memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The current format is read first, so that fields not set below keep the driver's own values.
  if (sys_ioctl(h->fd, VIDIOC_G_FMT, &fmt) < 0) {
    Dmai_err("[Capture] Failed VIDIOC_G_FMT on %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  fmt.fmt.pix.width = static_cast<uint32_t>(width);
  fmt.fmt.pix.height = static_cast<uint32_t>(height);
  if (attrs->colorSpace == ColorSpace_YUV420PSEMI) {
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  } else if (attrs->colorSpace == ColorSpace_UYVY) {
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
  } else {
    Dmai_err("[Capture] Unsupported color format %d\n", static_cast<int>(attrs->colorSpace));
    return -1;
  }
  // Zero line length and image size leave both for the driver to work out from the width and the
  // pixel format.
  fmt.fmt.pix.bytesperline = 0;
  fmt.fmt.pix.sizeimage = 0;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  // Remembered apart because each of the following calls overwrites fmt with what the driver made
  // of it; the last one reads back what is really in force.
  uint32_t asked = fmt.fmt.pix.pixelformat;
  if (sys_ioctl(h->fd, VIDIOC_TRY_FMT, &fmt) < 0) {
    Dmai_err("[Capture] Failed VIDIOC_TRY_FMT on %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  if (sys_ioctl(h->fd, VIDIOC_S_FMT, &fmt) < 0) {
    Dmai_err("[Capture] Failed VIDIOC_S_FMT on %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  Dmai_dbg("[Capture] Video input connected size %dx%d pitch %d\n", static_cast<int>(fmt.fmt.pix.width),
           static_cast<int>(fmt.fmt.pix.height), static_cast<int>(fmt.fmt.pix.bytesperline));
  if (sys_ioctl(h->fd, VIDIOC_G_FMT, &fmt) < 0) {
    Dmai_err("[Capture] Failed VIDIOC_G_FMT on %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  if (fmt.fmt.pix.pixelformat != asked) {
    Dmai_err("[Capture] Pixel format 0x%x not supported. Received %x\n", asked, fmt.fmt.pix.pixelformat);
    printf("<debug>:sdk.Capture:creat hCapture return NULL 17\n");
    return -1;
  }

  return 0;
}

// Half the frame rate of the board's own 720p 60 standard (for 720p 30).
// 0, or -1 with the line.
int set_half_rate(Capture_Object* h) {
  Dmai_dbg("[Capture] Setting capture frame rate to half.\n");
  // The board table's own 720p 60 standard.
  uint64_t want = stds[VideoStd_720P_60];
  v4l2_standard std;
  bool found720 = false;
  // The standard's frame period comes from the driver's own list. When the table in force has no
  // number for 720p 60, want is 0, the loop does not run and the function fails below.
  for (uint32_t i = 0; want; i++) {
    memset(&std, 0, sizeof std);
    std.index = i;
    if (sys_ioctl(h->fd, VIDIOC_ENUMSTD, &std) < 0) break;
    if (std.id == want) {
      found720 = true;
      break;
    }
  }
  if (!found720) {
    Dmai_err("[Capture] Could not find required 720-60 standard (%s)\n", strerror(errno));
    return -1;
  }
  v4l2_streamparm parm;
  memset(&parm, 0, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe.numerator = std.frameperiod.numerator;
  // The period is a fraction of a second, so halving the denominator doubles it: 1/60 becomes
  // 1/30, and 1001/60000 becomes 1001/30000.
  parm.parm.capture.timeperframe.denominator = std.frameperiod.denominator / 2;
  // Kept for the comparison below, since the driver writes its own choice back into parm.
  v4l2_fract wanted = parm.parm.capture.timeperframe;
  if (sys_ioctl(h->fd, VIDIOC_S_PARM, &parm) < 0) {
    Dmai_err("[Capture] VIDIOC_S_PARM failed (%s)\n", strerror(errno));
    return -1;
  }
  if (sys_ioctl(h->fd, VIDIOC_G_PARM, &parm) < 0) {
    Dmai_err("[Capture] VIDIOC_G_PARM failed (%s)\n", strerror(errno));
    return -1;
  }
  if (parm.parm.capture.timeperframe.numerator != wanted.numerator ||
      parm.parm.capture.timeperframe.denominator != wanted.denominator) {
    Dmai_err("[Capture] Could not set capture driver for 30fps\n");
    return -1;
  }
  return 0;
}

// The crop window when the attributes ask for one. 0, or -1 with the line.
int set_crop(Capture_Object* h, const char* dev, const Capture_Attrs* attrs) {
  // Cropping is optional: unless both width and height are positive, nothing is sent and the
  // result is success.
  if (attrs->cropWidth > 0 && attrs->cropHeight > 0) {
    // The left edge must be even because in NV12 and UYVY two neighbouring pixels share their
    // colour samples.
    if (attrs->cropX & 0x1) {
      Dmai_err("[Capture] Crop width (%ld) needs to be even\n", static_cast<long>(attrs->cropX));
      return -1;
    }
    v4l2_crop crop;
    memset(&crop, 0, sizeof crop);
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c.left = attrs->cropX;
    crop.c.top = attrs->cropY;
    crop.c.width = static_cast<uint32_t>(attrs->cropWidth);
    crop.c.height = static_cast<uint32_t>(h->topOffset ? attrs->cropHeight + 6 : attrs->cropHeight);
    Dmai_dbg("[Capture] Setting capture cropping at %dx%d size %dx%d\n", static_cast<int>(crop.c.left),
             static_cast<int>(crop.c.top), static_cast<int>(crop.c.width), static_cast<int>(crop.c.height));
    if (sys_ioctl(h->fd, VIDIOC_S_CROP, &crop) < 0) {
      Dmai_err("[Capture] VIDIOC_S_CROP failed on %s (%s)\n", dev, strerror(errno));
      return -1;
    }
  }

  return 0;
}

// Builds the object step by step in an order the driver depends on. From the first step after
// allocation, each failure goes through release with giveBack set, so the caller gets either a
// streaming device or nullptr with nothing held.
Capture_Handle create(BufTab_Handle hBufTab, Capture_Attrs* callerAttrs, bool withB, Int32 bWidth, Int32 bHeight) {
  assert(callerAttrs);
  // The caller's attributes stay as given: half-rate capture changes a copy.
  Capture_Attrs a = *callerAttrs;
  Capture_Attrs* attrs = &a;
  auto* h = new (std::nothrow) Capture_Object;
  if (!h) {
    Dmai_err("[Capture] Failed to allocate space for Capture Object\n");
    return nullptr;
  }
  // The descriptors must be -1 before the first step that can fail, since release takes any value
  // from 0 up as open.
  h->fd = -1;
  h->userAlloc = 1;
  h->started = 0;
  h->topOffset = 0;
  h->hBufTab = nullptr;
  h->videoStd = VideoStd_AUTO;
  h->resizerFd = -1;
  h->previewerFd = -1;

  bool halfRate = false;
  // 720p 30 is captured as the 60 Hz standard at half rate. Detection and the resolution lookup
  // therefore work with the 60 Hz standard, and set_half_rate slows the driver down afterwards.
  if (attrs->videoStd == VideoStd_720P_30) {
    halfRate = true;
    attrs->videoStd = VideoStd_720P_60;
  }

  if (captureChainMode == 1 && configure_chain(h, withB, bWidth, bHeight) < 0) {
    release(h, true);
    return nullptr;
  }

  const char* dev = attrs->captureDevice;
  h->fd = sys_open(dev, O_RDWR);
  if (h->fd < 0) {
    Dmai_err("[Capture] Cannot open %s (%s)\n", dev, strerror(errno));
    release(h, true);
    return nullptr;
  }

  VideoStd_Type found = VideoStd_AUTO;
  // With a handle this also selects the input and sets the standard on the open device, so it has
  // to come before the picture format.
  if (Capture_detectVideoStd(h, &found, attrs) < 0) {
    release(h, true);
    return nullptr;
  }
  h->videoStd = found;

  Int32 width = 0, height = 0;
  if (VideoStd_getResolution(h->videoStd, &width, &height) < 0) {
    Dmai_err("[Capture] Failed to get resolution of capture video standard\n");
    release(h, true);
    return nullptr;
  }
  // A size given by the caller replaces the standard's own for the picture format; the standard
  // itself stays as detected.
  if (attrs->captureDimension) {
    width = attrs->captureDimension->width;
    height = attrs->captureDimension->height;
    Dmai_dbg("[Capture] Capture dimention is set to %ldx%ld\n", static_cast<long>(width), static_cast<long>(height));
  }

  // The checks run left to right and stop at the first failure: the format is in place before the
  // rate and the crop window are changed.
  if (check_device(h, dev) < 0 || set_format(h, dev, attrs, width, height) < 0 ||
      (halfRate && set_half_rate(h) < 0) || set_crop(h, dev, attrs) < 0) {
    release(h, true);
    return nullptr;
  }

  if (hBufTab) {
    // Stored first because user_alloc takes its buffers from the object's table.
    h->hBufTab = hBufTab;
    if (user_alloc(h, attrs->numBufs) < 0) {
      Dmai_err("[Capture] Failed to intialize capture driver buffers on %s\n", dev);
      release(h, true);
      return nullptr;
    }
  } else {
    // The driver-allocated (memory-mapped) kind is not offered by this
    // board's capture driver.
    h->userAlloc = 0;
    Dmai_err("[Capture] Failed to allocate capture driver buffers on %s\n", dev);
    release(h, true);
    return nullptr;
  }

  // Streaming starts last, when the buffers are already queued for the driver to fill.
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys_ioctl(h->fd, VIDIOC_STREAMON, &type) < 0) {
    Dmai_err("[Capture] VIDIOC_STREAMON failed on %s (%s)\n", dev, strerror(errno));
    release(h, true);
    return nullptr;
  }
  // Set only after a successful start, so that release sends the stream-off request just to
  // devices that are streaming.
  h->started = 1;
  return h;
}
}  // namespace

// Replaces the whole shared table, which changes the meaning of standard numbers for every handle.
// The previous numbers are overwritten, not kept. A type of 0 is refused and leaves the table
// alone.
Int Capture_setasHDMI(Int type) {
  if (!type) return Dmai_EFAIL;
  memcpy(stds, hdmi_stds, sizeof stds);
  return Dmai_EOK;
}

Int Capture_setasSDI(Int type) {
  if (!type) return Dmai_EFAIL;
  memcpy(stds, sdi_stds, sizeof stds);
  return Dmai_EOK;
}

Capture_Handle Capture_create(BufTab_Handle hBufTab, Capture_Attrs* attrs) {
  return create(hBufTab, attrs, false, 0, 0);
}

Capture_Handle CaptureRsz_create(BufTab_Handle hBufTab, Capture_Attrs* attrs, Int32 resizeWidth,
                                 Int32 resizeHeight) {
  return create(hBufTab, attrs, true, resizeWidth, resizeHeight);
}

// Deleting a null handle counts as success. Otherwise the handle is gone afterwards, even when the
// returned code reports a failure.
Int Capture_delete(Capture_Handle hCapture) {
  if (!hCapture) return Dmai_EOK;
  return release(hCapture);
}

// Works in two ways. With a handle it uses the open device and also sets the standard found there.
// Without one it opens the device for this call only and does not set the standard, though the
// input is still switched. *videoStdPtr is written only on success.
Int Capture_detectVideoStd(Capture_Handle hCapture, VideoStd_Type* videoStdPtr, Capture_Attrs* attrs) {
  assert(videoStdPtr && attrs);
  int req = attrs->videoStd;
  if (!std_is_valid(req)) {
    Dmai_err("[Capture] Invalid capture standard given (%d)\n", req);
    return Dmai_EINVAL;
  }
  const char* dev = attrs->captureDevice;
  int fd;
  if (hCapture) {
    fd = hCapture->fd;
  } else {
    fd = sys_open(dev, O_RDWR);
    if (fd < 0) {
      printf("detect Cannot open %s (%s)\n", dev, strerror(errno));
      return Dmai_EFAIL;
    }
  }
  // Owns the descriptor only when it was opened here. With a handle it holds -1, so the early
  // returns below do not close the caller's device.
  DevFd guard(hCapture ? -1 : fd);

  const char* inputName =
      attrs->videoInput >= 0 && attrs->videoInput < Capture_Input_COUNT ? captureInputString[attrs->videoInput] : "";
  // The input is looked up by name in the driver's list, and the search fails when the list ends.
  // HDMI auto skips this and selects its input by number further down.
  if (req != VideoStd_HDMI_AUTO) {
    v4l2_input input;
    uint32_t index = 0;
    for (;; index++) {
      memset(&input, 0, sizeof input);
      input.index = index;
      if (sys_ioctl(fd, VIDIOC_ENUMINPUT, &input) < 0) {
        Dmai_err("[Capture] %s input not found\n", inputName);
        return Dmai_EFAIL;
      }
      if (strncmp(reinterpret_cast<const char*>(input.name), inputName, sizeof input.name) == 0) break;
    }
    Dmai_dbg("[Capture] %s input selected\n", inputName);
    uint32_t sel = index;
    if (sys_ioctl(fd, VIDIOC_S_INPUT, &sel) < 0) {
      Dmai_err("[Capture] Failed to set video input to %d\n", static_cast<int>(index));
      return Dmai_EFAIL;
    }
    // The setting is read back, because a driver may accept the request and still stay on another
    // input.
    uint32_t now = 0;
    if (sys_ioctl(fd, VIDIOC_G_INPUT, &now) < 0) {
      Dmai_err("[Capture] Failed to retrieve video input setting\n");
      return Dmai_EFAIL;
    }
    if (now != index) {
      Dmai_dbg("[Capture] Attempted to set video input to %d, but it still has asetting of %d\n",
               static_cast<int>(index), static_cast<int>(now));
      return Dmai_EFAIL;
    }
  }

  v4l2_std_id std = 0;
  // A definite standard is taken from the table without asking the receiver. Only the three auto
  // kinds query what is connected.
  if (req != VideoStd_AUTO && req != VideoStd_HDMI_AUTO && req != VideoStd_SDI_AUTO) {
    std = stds[req];
  } else {
    if (req == VideoStd_HDMI_AUTO) {
      uint32_t hdmiInput = 4;
      if (sys_ioctl(fd, VIDIOC_S_INPUT, &hdmiInput) < 0) {
        Dmai_err("[Capture] Failed to set video input to %d\n", 4);
        return Dmai_EFAIL;
      }
      Dmai_dbg("[Capture] Checking video standard\n");
    }
    // At most three queries 1 ms apart while the receiver answers "busy"
    // (EAGAIN) or still its auto number.
    int failCount = 0;
    // Busy answers and auto answers share one counter, and the third answer decides. Busy, auto,
    // auto ends with the auto number accepted, while auto, auto, busy ends in failure.
    for (;;) {
      if (sys_ioctl(fd, VIDIOC_QUERYSTD, &std) == 0) {
        bool stillAuto = (req == VideoStd_HDMI_AUTO && std == hdmi_stds[VideoStd_HDMI_AUTO]) ||
                         (req == VideoStd_SDI_AUTO && std == sdi_stds[VideoStd_SDI_AUTO]);
        if (!stillAuto) break;
        failCount++;
        usleep(1000);
        if (failCount <= 2) continue;
        break;  // still the auto number after the third query: accepted
      }
      // Any other error, such as no signal, fails at once without another try.
      if (errno == EAGAIN) {
        failCount++;
        usleep(1000);
        if (failCount <= 2) continue;
      }
      Dmai_err("[Capture] VIDIOC_QUERYSTD failed on %s. Video input connected?\n", dev);
      printf("VIDIOC_QUERYSTD failed on %s. Video input connected?\n", dev);
      return Dmai_EFAIL;
    }
  }

  printf("*************std=%d************************\n", static_cast<int>(static_cast<uint32_t>(std)));
  if (hCapture) {
    if (sys_ioctl(fd, VIDIOC_S_STD, &std) < 0) {
      printf("VIDIOC_S_STD failed on %s (%s)\n", dev, strerror(errno));
      return Dmai_EFAIL;
    }
  } else {
    // A temporarily opened device is closed here already, as the table lookup below no longer
    // needs it.
    guard.close();
  }

  // The driver's number is turned back into a table index, so a standard that shares its number
  // with an earlier entry is reported as that earlier one.
  int idx = std_index(std);
  if (idx < 0) {
    Dmai_err("[Capture] Unknown video standard on capture device %s\n", dev);
    return Dmai_EFAIL;
  }
  Dmai_dbg("[Capture] Capture input set to %s\n", inputName);
  *videoStdPtr = static_cast<VideoStd_Type>(idx);
  return Dmai_EOK;
}

// Asks what the receiver sees now, without changing the input, the driver's standard or the one
// stored in the handle. A caller can compare the result with Capture_getVideoStd to notice a
// changed source.
Int Capture_getQueryedVideoStd(Capture_Handle hCapture, VideoStd_Type* videoStdPtr) {
  assert(hCapture && videoStdPtr);
  v4l2_std_id std = 0;
  int failCount = 0;
  for (;;) {
    if (sys_ioctl(hCapture->fd, VIDIOC_QUERYSTD, &std) == 0) break;
    // The counter grows only on busy answers: two of them lead to another try, the third gives up,
    // as does any other error at once.
    if (errno == EAGAIN && ++failCount <= 2) {
      usleep(1);
      continue;
    }
    return Dmai_EFAIL;
  }
  int idx = std_index(std);
  if (idx < 0) {
    Dmai_err("[Capture] Unknown video standard on capture device \n");
    return Dmai_EFAIL;
  }
  *videoStdPtr = static_cast<VideoStd_Type>(idx);
  return Dmai_EOK;
}

// The standard found at creation, not a fresh query. A null handle gives VideoStd_AUTO.
VideoStd_Type Capture_getVideoStd(Capture_Handle hCapture) { return hCapture ? hCapture->videoStd : VideoStd_AUTO; }

BufTab_Handle Capture_getBufTab(Capture_Handle hCapture) { return hCapture ? hCapture->hBufTab : nullptr; }

// Takes a filled buffer from the driver and lends it to the caller. Its descriptor stays marked
// used until a Capture_put fills it again, so each successful get needs a matching put or the
// driver runs out of buffers.
Int Capture_get(Capture_Handle hCapture, Buffer_Handle* hBufPtr) {
  assert(hCapture && hBufPtr);
  v4l2_buffer v4l2buf;
  memset(&v4l2buf, 0, sizeof v4l2buf);
  v4l2buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  v4l2buf.memory = hCapture->userAlloc ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
  int r = sys_ioctl(hCapture->fd, VIDIOC_DQBUF, &v4l2buf);
  if (r < 0) {
    // Saved at once because the printf below may change errno before it is reported.
    int e = errno;
    printf("dmai/Capture: ioctl() return %d\n", r);
    Dmai_err("[Capture] VIDIOC_DQBUF failed (%s)\n", strerror(e));
    printf("dmai/Capture: errno = %d\n", e);
    return Dmai_EFAIL;
  }
  // A driver that names a slot we never gave it must not make us index past
  // the table.
  if (v4l2buf.index >= hCapture->bufDescs.size() || hCapture->bufDescs[v4l2buf.index].used) {
    Dmai_err("[Capture] VIDIOC_DQBUF failed (%s)\n", "buffer index out of range");
    return Dmai_EFAIL;
  }
  _VideoBufDesc& d = hCapture->bufDescs[v4l2buf.index];
  // The dequeued record is kept, since Capture_put needs its index to queue into the same slot.
  d.v4l2buf = v4l2buf;
  d.used = 1;
  // A raw picture is taken to fill its buffer completely, so the bytes used are set to the full
  // size.
  Buffer_setNumBytesUsed(d.hBuf, Buffer_getSize(d.hBuf));
  // The driver's stamp of the moment the picture was complete (monotonic
  // clock): the picture's time from here on, whatever happens to it later.
  Buffer_setTimeStamp(d.hBuf, static_cast<int64_t>(v4l2buf.timestamp.tv_sec) * 1000000 + v4l2buf.timestamp.tv_usec);
  *hBufPtr = d.hBuf;
  return Dmai_EOK;
}

// Uses the first used descriptor, not necessarily the one hBuf came from. The caller may therefore
// keep the captured buffer and hand in another one in exchange. With no used descriptor the result
// is Dmai_ENOSPC.
Int Capture_put(Capture_Handle hCapture, Buffer_Handle hBuf) {
  assert(hCapture && hBuf);
  for (_VideoBufDesc& d : hCapture->bufDescs) {
    if (!d.used) continue;
    // Works on a copy, so when queueing fails the descriptor is still marked used with its old
    // buffer and the put can be tried again.
    v4l2_buffer b = d.v4l2buf;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = reinterpret_cast<unsigned long>(Buffer_getUserPtr(hBuf));
    b.length = static_cast<uint32_t>(Buffer_getSize(hBuf));
    if (sys_ioctl(hCapture->fd, VIDIOC_QBUF, &b) < 0) {
      Dmai_err("[Capture] VIDIOC_QBUF failed (%s)\n", strerror(errno));
      return Dmai_EFAIL;
    }
    d.v4l2buf = b;
    d.hBuf = hBuf;
    d.used = 0;
    return Dmai_EOK;
  }
  Dmai_err("[Capture] You must get a captured buffer before putting one\n");
  return Dmai_ENOSPC;
}

// Passes any request straight to the driver and returns the raw ioctl result, so errno is left for
// the caller to read.
Int Capture_ctl(Capture_Handle hCapture, unsigned long type, void* arg) {
  assert(hCapture);
  return sys_ioctl(hCapture->fd, type, arg);
}

Int Capture_setLum(Capture_Handle hCapture, Int lum) {
  if (lum < 0 || lum > 100) {
    printf("Error: lum value must between 0 and 100");
    return Dmai_EFAIL;
  }
  // The driver receives a pointer to the value, so it gets a local copy.
  int v = lum;
  if (sys_ioctl(hCapture->fd, VIDIOC_S_LUM, &v) < 0) {
    printf("VIDIOC_S_LUM failed");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

Int Capture_getReg(Capture_Handle hCapture, Int reg, Int* val) {
  if (reg < 0) {
    printf("Error: reg & val must be positive number");
    return Dmai_EFAIL;
  }
  // One integer serves both ways: it carries the register number in and the value out. *val is
  // left untouched on failure.
  int v = reg;
  if (sys_ioctl(hCapture->fd, VIDIOC_G_REG, &v) < 0) {
    printf("VIDIOC_G_REG failed");
    return Dmai_EFAIL;
  }
  *val = v;
  return Dmai_EOK;
}

Int Capture_setReg(Capture_Handle hCapture, Int reg, Int val) {
  if (reg < 0 || val < 0) {
    printf("Error: reg & val must be positive number");
    return Dmai_EFAIL;
  }
  // Register and value travel as single bytes, so both should lie between 0 and 255; the check
  // above refuses only negative ones.
  uint8_t arg[4] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(val), 0, 0};
  if (sys_ioctl(hCapture->fd, VIDIOC_S_REG, arg) < 0) {
    printf("VIDIOC_S_REG failed");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

Int Capture_geti2cReg(Capture_Handle hCapture, Int addr, Int reg, Int* val) {
  if (reg < 0) {
    printf("Error: reg & val must be positive number");
    return Dmai_EFAIL;
  }
  // The first two bytes name the chip address and the register. The driver's answer comes back in
  // the first byte, in place of the address.
  uint8_t arg[4] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(reg), 0, 0};
  if (sys_ioctl(hCapture->fd, VIDIOC_G_I2CREG, arg) < 0) {
    printf("VIDIOC_G_I2CREG failed");
    return Dmai_EFAIL;
  }
  *val = arg[0];
  return Dmai_EOK;
}

Int Capture_seti2cReg(Capture_Handle hCapture, Int addr, Int reg, Int val) {
  if (reg < 0 || val < 0) {
    printf("Error: reg & val must be positive number");
    return Dmai_EFAIL;
  }
  // Same layout as the read, with the value as third byte. Each part is cut to 8 bits.
  uint8_t arg[4] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(reg), static_cast<uint8_t>(val), 0};
  if (sys_ioctl(hCapture->fd, VIDIOC_S_I2CREG, arg) < 0) {
    printf("VIDIOC_S_I2CREG failed");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

Int Capture_getspiReg(Capture_Handle hCapture, Int addr, Int* val) {
  // Uses the same request as the I2C read, but the four bytes are laid out as two 16-bit halves.
  // The address goes in the first half, and the value comes back in that same half.
  uint16_t arg[2] = {static_cast<uint16_t>(addr), 0};
  if (sys_ioctl(hCapture->fd, VIDIOC_G_I2CREG, arg) < 0) {
    printf("VIDIOC_G_I2CREG failed");
    return Dmai_EFAIL;
  }
  *val = arg[0];
  return Dmai_EOK;
}

Int Capture_setspiReg(Capture_Handle hCapture, Int addr, Int val) {
  if (val < 0) {
    printf("Error: val must be positive number");
    return Dmai_EFAIL;
  }
  // The 16-bit counterpart of Capture_seti2cReg: address in the first half, value in the second,
  // sent with the same request.
  uint16_t arg[2] = {static_cast<uint16_t>(addr), static_cast<uint16_t>(val)};
  if (sys_ioctl(hCapture->fd, VIDIOC_S_I2CREG, arg) < 0) {
    printf("VIDIOC_S_I2CREG failed");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

Int Capture_getVideoWindows(Capture_Handle hCapture, capture_video_windows* videoWin) {
  assert(hCapture && videoWin);
  capture_window_rec w;
  memset(&w, 0, sizeof w);
  // The window record is typed like the other capture requests. The caller's window is filled only
  // after the driver has answered.
  w.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys_ioctl(hCapture->fd, VIDIOC_G_CAPWIN, &w) < 0) {
    printf("sdk.Capture: set video window failed %d %s\n", errno, strerror(errno));
    return Dmai_EFAIL;
  }
  videoWin->top = w.top;
  videoWin->left = w.left;
  videoWin->width = w.width;
  videoWin->height = w.height;
  return Dmai_EOK;
}

Int Capture_setVideoWindows(Capture_Handle hCapture, capture_video_windows* videoWin) {
  assert(hCapture && videoWin);
  capture_window_rec w;
  w.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  w.left = videoWin->left;
  // The driver is given a top one line higher than asked: 10 is sent as 9. A top of 0 is sent
  // unchanged, so it does not become negative.
  w.top = videoWin->top > 0 ? videoWin->top - 1 : videoWin->top;
  w.width = videoWin->width;
  w.height = videoWin->height;
  if (sys_ioctl(hCapture->fd, VIDIOC_S_CAPWIN, &w) < 0) {
    printf("sdk.Capture: set video window failed %d %s\n", errno, strerror(errno));
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

namespace {
// The descriptor of a custom-timing call: the handle's, or /dev/video0
// opened for the call (-1 after printing the failure).
int custom_fd(Capture_Handle hCapture, DevFd* own) {
  // A handle's descriptor is returned without entering own, so it stays open. One opened here is
  // put into own and lives as long as the caller's DevFd, which must therefore outlast its use.
  if (hCapture) return hCapture->fd;
  const char* dev = Capture_Attrs_DM365_DEFAULT.captureDevice;
  int fd = sys_open(dev, O_RDWR);
  if (fd < 0) {
    printf("Cannot open %s (%s)\n", dev, strerror(errno));
    return -1;
  }
  own->reset(fd);
  return fd;
}
}  // namespace

// Records the custom size with VideoStd_setCustom before the driver gets the timing, so that later
// size lookups can match it. Width and height are checked first, and a size outside the port's
// limits reaches neither of them.
Int Capture_setCustomerVideoStd(Capture_Handle hCapture, capture_customer_param* cparam) {
  assert(cparam);
  DevFd own(-1);
  int fd = custom_fd(hCapture, &own);
  if (fd < 0) return Dmai_EFAIL;
  // The custom size sizes the capture buffers: only sizes the capture port
  // can deliver are taken.
  if (cparam->width < 1 || cparam->width > Capture_MAX_WIDTH || cparam->height < 1 ||
      cparam->height > Capture_MAX_HEIGHT ||
      VideoStd_setCustom(static_cast<Int32>(cparam->width), static_cast<Int32>(cparam->height)) < 0) {
    printf("sdk.Capture: set VideoStd static width & height error");
    return Dmai_EFAIL;
  }
  printf("set customer start! ! ");
  adv7441_params p;
  // Fields that are not assigned below are sent to the driver as zero.
  memset(&p, 0, sizeof p);
  p.size = sizeof p;
  p.inputidx = 0;
  p.std = ADV7441_NONSTD_VGA_CUSTOMER;
  printf("<before>std = %llx\n", static_cast<unsigned long long>(p.std));
  // Type 1 asks for HDMI; 79 is how the driver reports an HDMI custom timing
  // when it is read back, so a read-modify-write keeps it HDMI.
  bool hdmi = cparam->type == 1 || cparam->type == static_cast<int32_t>(ADV7441_NONSTD_HDMI_CUSTOMER);
  if (hdmi) {
    p.std = ADV7441_NONSTD_HDMI_CUSTOMER;
    printf("std id hdmi-custom");
  } else {
    printf("std id vga-custom");
  }
  printf("<after >std = %llx\n", static_cast<unsigned long long>(p.std));
  p.format.size = sizeof p.format;
  p.format.stdid = p.std;
  // Narrowed to 16 bits, which is why customstd_valid limits the frame rate to 32767.
  p.format.framerate = static_cast<int16_t>(cparam->framerate);
  p.format.width = static_cast<int16_t>(cparam->width);
  p.format.height = static_cast<int16_t>(cparam->height);
  p.format.offset_horizontal = cparam->offset_horizontal;
  p.format.offset_vertical = cparam->offset_vertical;
  p.format.setitauto = 1;
  p.format.pixelClock = cparam->pixelClock;
  p.format.lineClock = cparam->lineClock;
  p.format.lineCounter = cparam->lineCounter;
  Int ret = Dmai_EOK;
  if (sys_ioctl(fd, VIDIOC_S_CUSTOMSTD, &p) < 0) {
    printf("set customer failed! ");
    ret = Dmai_EFAIL;
  }
  // HDMI timings also need a register write, with the byte layout of Capture_seti2cReg: address,
  // register, value. It is tried even when the timing request failed, and either failure makes the
  // result Dmai_EFAIL.
  if (hdmi) {
    uint8_t arg[4] = {0x21, 0x05, 0x06, 0};
    if (sys_ioctl(fd, VIDIOC_S_I2CREG, arg) < 0) {
      printf("VIDIOC_S_I2CREG failed");
      ret = Dmai_EFAIL;
    }
  }
  return ret;
}

// Reads the timing back from the driver in the form that Capture_setCustomerVideoStd takes. The
// output is filled in even on failure, so the caller must check the result before using it.
Int Capture_getCustomerVideoStd(Capture_Handle hCapture, capture_customer_param* cparam) {
  assert(cparam);
  DevFd own(-1);
  int fd = custom_fd(hCapture, &own);
  if (fd < 0) return Dmai_EFAIL;
  printf("get customer start! ! ");
  adv7441_params p;
  // Cleared first, so no leftover stack contents are copied to the caller if the driver writes
  // nothing.
  memset(&p, 0, sizeof p);
  Int ret = Dmai_EOK;
  if (sys_ioctl(fd, VIDIOC_G_CUSTOMSTD, &p) < 0) {
    printf("get customer failed! ");
    ret = Dmai_EFAIL;
  }
  cparam->width = static_cast<uint32_t>(static_cast<int32_t>(p.format.width));
  cparam->height = static_cast<uint32_t>(static_cast<int32_t>(p.format.height));
  cparam->framerate = p.format.framerate;
  cparam->pixelClock = p.format.pixelClock;
  cparam->lineClock = p.format.lineClock;
  cparam->lineCounter = p.format.lineCounter;
  cparam->offset_horizontal = p.format.offset_horizontal;
  cparam->offset_vertical = p.format.offset_vertical;
  // Holds the driver's standard number here, not the 0 or 1 a caller may have set.
  // Capture_setCustomerVideoStd accepts the HDMI number as well, so a record that is read, edited
  // and written back keeps its kind.
  cparam->type = static_cast<int32_t>(static_cast<uint32_t>(p.std));
  cparam->blocklength = p.format.blocklength;
  cparam->lines_vs = p.format.lines_vs;
  cparam->lines_field = p.format.lines_field;
  cparam->fieldlength = p.format.fieldlength;
  return ret;
}
