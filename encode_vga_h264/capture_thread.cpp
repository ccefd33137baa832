#include "encode_vga_h264/capture_thread.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/dynamic_thread.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/osd.h"
#include "platform/board/i2c_if.h"
#include "platform/dmai/buftab.h"
#include "platform/sys/dev_fd.h"
#include "platform/sys/sys_dev.h"

Capture_Handle hCapture = nullptr;
std::atomic<int32_t> forecerun{0};

// ---------------------------------------------------------------------------

int64_t capture_frame_period(int frameRateX1000) {
  if (frameRateX1000 <= 0) return 0;
  return static_cast<int64_t>((1000.0 / frameRateX1000) * 1000000.0);
}

int capture_refresh_variant(int s, int lum) {
  if (lum == 75) {
    switch (s) {
      case 18: s = 37; break;
      case 19: s = 38; break;
      case 20: s = 43; break;
      case 22: s = 44; break;
      case 23: s = 45; break;
      case 24: s = 46; break;
      case 25: s = 47; break;
      case 29: s = 51; break;
      default: break;
    }
  }
  if (lum == 85) {
    switch (s) {
      case 20: s = 58; break;
      case 22: s = 59; break;
      case 23: s = 60; break;
      case 24: s = 61; break;
      case 26: s = 63; break;
      case 28: s = VideoStd_CUSTOM; break;
      default: break;
    }
  }
  return s;
}

namespace {
constexpr int kMaxWidth = Capture_MAX_WIDTH;
constexpr int kMaxHeight = Capture_MAX_HEIGHT;

// Rounds up to a multiple of 32 without overflowing; -1 when out of range.
int round_up(int v, int m) { return v > INT_MAX - (m - 1) ? -1 : (v + m - 1) / m * m; }
}  // namespace

int capture_picture_size(int videoStd, int cfgW, int cfgH, int* width, int* height) {
  Int32 stdW = 0, stdH = 0;
  if (cfgW > 0 && cfgH > 0) {
    if (VideoStd_getResolution(static_cast<VideoStd_Type>(videoStd), &stdW, &stdH) < 0) {
      QEL_ERR("Failed to calculate resolution of video standard\n");
      return -1;
    }
    if (cfgW > stdW && cfgH > stdH)
      printf("User resolution (%ldx%ld) larger than detected (%ldx%ld)\n", static_cast<long>(cfgW),
             static_cast<long>(cfgH), static_cast<long>(stdW), static_cast<long>(stdH));
    int w = round_up(cfgW, 32);
    int h = cfgH / 16 * 16;
    // A size the buffers cannot hold (a height under 16 lines, or beyond
    // what the capture port delivers) would size buffers of nothing or
    // overflow: the standard's own size is used instead.
    if (w > 0 && w <= kMaxWidth && h > 0 && h <= kMaxHeight) {
      *width = w;
      *height = h;
      printf("capture: imageWidth=%d, imageHeight=%d\n", w, h);
      return 0;
    }
    QEL_ERR("capture: configured picture size %dx%d is not usable, using the standard's size\n", cfgW, cfgH);
  }
  BufferGfx_Dimensions dim{};
  if (BufferGfx_calcDimensions(static_cast<VideoStd_Type>(videoStd), ColorSpace_YUV420PSEMI, &dim) < 0 ||
      dim.width <= 0 || dim.height <= 0 || dim.width > kMaxWidth || dim.height > kMaxHeight) {
    QEL_ERR("Failed to calculate Buffer dimensions\n");
    return -1;
  }
  *width = round_up(dim.width, 32);
  *height = round_up(dim.height, 16);
  printf("capture: imageWidth=%d, imageHeight=%d\n", *width, *height);
  return 0;
}


// ---------------------------------------------------------------------------
// The thread.
namespace {


// The four overlay slots and their objects.
struct Overlay {
  Qel_OSD_Attrs attrs[OSD_SLOT_COUNT] = {};
  Qel_OSD_Handle obj[OSD_SLOT_COUNT] = {};

  void load(int width, int height, const char* okLine) {
    if (Qel_OSD_LoadAttrs(attrs, width) < 0) {
      printf("<w>capture:load osd params for osd failed\n");
      return;
    }
    printf("%s\n", okLine);
    for (int i = 0; i < OSD_SLOT_COUNT; i++) {
      if (!attrs[i].region || !attrs[i].region->enable) continue;
      attrs[i].width = width;
      attrs[i].height = height;
      attrs[i].format = OSD_FORMAT_YUV420SEMI;
      obj[i] = Qel_OSD_create(&attrs[i]);
      if (obj[i]) printf("capture: [%d]font_size=%d\n", i, obj[i]->font_table_size);
      else printf("<w>capture: create Qel_OSD_create failed\n");
    }
  }
  // Closes every object and gives the slots' region copies back.
  void close() {
    for (Qel_OSD_Handle& h : obj) {
      Qel_OSD_close(h);
      h = nullptr;
    }
    Qel_OSD_FreeAttrs(attrs);
  }
  void draw(uint8_t* luma) {
    for (int i = 0; i < OSD_SLOT_COUNT; i++) {
      if (!obj[i]) continue;
      uint16_t text[OSD_TEXT_MAX] = {};
      if (i == 1) {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        OSD_FormatClock(&t, text);
      } else if (attrs[i].region) {
        memcpy(text, attrs[i].region->text, sizeof text);
      }
      if (OSD_Str2Stream(obj[i], text, luma) == -1) printf("capture: input osd string error\n");
    }
  }
};

bool is_auto_or_none(int s) { return VideoStd_isAuto(s); }

// Waits for a buffer back from the video thread. Gives up (Dmai_EBUSY) once
// the quit flag is set, so that a peer that stopped without flushing the
// queue cannot hold the capture thread at shutdown.
Int get_returned(Fifo_Handle f, Buffer_Handle* out) {
  for (;;) {
    Ptr p = nullptr;
    Int r = Fifo_getTimeout(f, &p, 100);
    if (r == Dmai_EOK) {
      *out = static_cast<Buffer_Handle>(p);
      return r;
    }
    if (r != Dmai_EBUSY) return r;
    if (gblGetQuit()) return Dmai_EBUSY;
  }
}

// Waits until the input carries a standard, blinking the activity line
// meanwhile: 1 with *vs set, 0 when the quit flag came first, -1 when
// detection failed.
int detect_standard(const CaptureEnv* env, Capture_Attrs* cAttrs, int gpio, uint32_t* gpioVal, VideoStd_Type* vs,
                    int* is720p50) {
  bool first = true;
  while (!gblGetQuit()) {
    if (env->boardType == 9 && cAttrs->videoStd == VideoStd_HDMI_AUTO && !first) {
      *vs = VideoStd_HDMI_AUTO;
    } else if (Capture_detectVideoStd(nullptr, vs, cAttrs) < 0) {
      QEL_ERR("Failed to detect video standard, video input connected????");
      return -1;
    }
    first = false;
    if (*vs == VideoStd_HDMI_AUTO) {
      int newStd = -1;
      if (detect_inputstd(env->boardType, VideoStd_HDMI_AUTO, -1, &newStd, nullptr, is720p50) == 1) {
        printf("get input by detect_inputstd std=%d\n", newStd);
        if (newStd != -1) *vs = static_cast<VideoStd_Type>(newStd);
      }
    }
    if (is_auto_or_none(*vs)) {
      QEL_ERR("Detected none video standard, video input connected? continue");
      for (int i = 0; i < 10 && !gblGetQuit(); i++) {
        capture_gpio_set(gpio, CAPTURE_GPIO_ACTIVITY, *gpioVal);
        usleep(400000);
        *gpioVal = ~*gpioVal;
      }
      continue;
    }
    if (env->boardType == 3) {
      if (*vs == VideoStd_1080P_60) {
        if (env->videoStd == VideoStd_AUTO) {
          *vs = static_cast<VideoStd_Type>(28);
          printf("set YPbPr 1080P60 -> VGA 1920x1080@60Hz for T410 \n");
        } else {
          *vs = static_cast<VideoStd_Type>(32);
          printf("set YPbPr 1080P60 -> Ypbpr1080P50 for T410,because it can't support now \n");
        }
      } else if (*vs == VideoStd_720P_60 && env->videoStd == VideoStd_AUTO) {
        *vs = static_cast<VideoStd_Type>(25);
        printf("set YPbPr 720P60 -> VGA 1280x720@60Hz for T410 when auto detect\n");
      }
    }
    *gpioVal = 0;
    capture_gpio_set(gpio, CAPTURE_GPIO_ACTIVITY, 0);
    return 1;
  }
  return 0;
}

// The capture device's attributes for the thread's record: three driver
// buffers, the configured input, the standard with its refresh variant.
Capture_Attrs capture_attrs_for(const CaptureEnv* env, BufferGfx_Dimensions* dim) {
  Capture_Attrs a = Capture_Attrs_DM365_DEFAULT;
  a.numBufs = 3;
  a.videoInput = static_cast<Capture_Input>(env->videoInput);
  a.cropWidth = a.cropHeight = a.cropX = a.cropY = -1;
  a.captureDevice = "/dev/video0";
  a.smoothPad = FALSE;
  a.decoderIdx = -1;
  a.colorSpace = ColorSpace_YUV420PSEMI;
  a.captureDimension = dim;
  a.videoStd = static_cast<VideoStd_Type>(capture_refresh_variant(env->videoStd, env->lum));
  return a;
}

// Five NV12 frame buffers of the capture size (lines padded to 32 bytes,
// with room for the second picture when there is one); *dim gets their
// dimensions. Null, with the line, when they cannot be made.
BufTab_Handle create_buftab(const CaptureEnv* env, int width, int height, BufferGfx_Dimensions* dim) {
  Int32 lineLength = BufferGfx_calcLineLength(width, ColorSpace_YUV420PSEMI);
  if (lineLength <= 0) {
    QEL_ERR("Failed to create buftab\n");
    return nullptr;
  }
  lineLength = (lineLength + 31) / 32 * 32;
  int64_t size = static_cast<int64_t>(lineLength) * height * 3 / 2;
  if (env->imageWidth2 > 0 && env->imageHeight2 > 0)
    size += static_cast<int64_t>(env->imageWidth2) * env->imageHeight2 * 3 / 2;
  BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
  gfx.colorSpace = ColorSpace_YUV420PSEMI;
  gfx.dim = {0, 0, width, height, lineLength};
  *dim = gfx.dim;
  BufTab_Handle t = size > INT32_MAX ? nullptr : BufTab_create(5, static_cast<Int32>(size), &gfx.bAttrs);
  if (!t) QEL_ERR("Failed to create buftab\n");
  return t;
}

// Once a frame period until the quit flag: the overlay reload on a notice,
// the activity line, one picture taken, the overlay burnt in, the picture
// handed over and the one given back returned to the driver. 0 an orderly
// end, -1 a failure (with its line).
int capture_loop(CaptureEnv* env, int fifo, int gpio, uint32_t* gpioVal, Overlay* osd, int width, int height) {
  struct timeval pace = {0, 0};
  while (!gblGetQuit()) {
    if (!env->videoEnable) {
      sleep(1);
      continue;
    }
    if (capture_fifo_poll(fifo) == CAPTURE_FIFO_RELOAD) {
      printf("capture:recreate hQelOSD\n");
      osd->close();
      osd->load(width, height, "capture:load osd params for osd success");
    }
    capture_gpio_set(gpio, CAPTURE_GPIO_ACTIVITY, *gpioVal);
    *gpioVal = ~*gpioVal;

    capture_sync(&pace, destval.load());
    Buffer_Handle hCapBuf = nullptr;
    if (Capture_get(hCapture, &hCapBuf) < 0) {
      // At shutdown the device is switched to non-blocking reads: a failed
      // read then only means that there is nothing more to take.
      if (gblGetQuit()) break;
      QEL_ERR("Failed to get capture buffer, block_model\n");
      return -1;
    }
    if (gblGetQuit()) break;

    osd->draw(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(hCapBuf)));

    if (Fifo_put(env->hOutFifo, hCapBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      return -1;
    }
    Buffer_Handle hBuf = nullptr;
    Int r = get_returned(env->hInFifo, &hBuf);
    if (r == Dmai_EFLUSH) {
      gblSetQuit();
      break;
    }
    if (r == Dmai_EBUSY) break;  // the quit flag was set while waiting
    if (r < 0) {
      QEL_ERR("Failed to get buffer from video thread\n");
      return -1;
    }
    if (Capture_put(hCapture, hBuf) < 0) {
      QEL_ERR("Failed to put capture buffer\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

void* captureThrFxn(void* arg) {
  auto* env = static_cast<CaptureEnv*>(arg);
  void* status = THREAD_SUCCESS;
  BufTab_Handle hBufTab = nullptr;
  Overlay osd;
  int width = 0, height = 0;
  uint32_t gpioVal = 0;
  bool found = false;
  int customKind = VideoStd_CUSTOM;
  int is720p50 = 0;
  VideoStd_Type vs = VideoStd_AUTO;
  BufferGfx_Dimensions dim{};
  Capture_Attrs cAttrs;

  UniqueFd fifo(open(qel_path(CAPTURE_FIFO_PATH).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) QEL_ERR("open fifo m2s capture failed");
  bool secondPicture = env->imageWidth2 > 0 && env->imageHeight2 > 0;

  destval = capture_frame_period(env->videoFrameRate);
  printf("destval=%lld\n", static_cast<long long>(destval.load()));

  DevFd gpio(sys_open("/dev/dm365_gpio", O_RDWR));
  if (gpio.get() < 0) QEL_ERR("capture: open /dev/dm365_gpio failed");

  if (env->boardType == 1 || env->boardType == 9) printf("set as T420/T450 ret=%d\n", Capture_setasHDMI(1));
  else if (env->boardType == 7) printf("set as SDI ret=%d!! \n", Capture_setasSDI(1));

  cAttrs = capture_attrs_for(env, &dim);

  if (VideoStd_isCustom(cAttrs.videoStd)) {
    customKind = cAttrs.videoStd;
    set_customstd();
  }

  // Detection: wait, blinking the activity line, until a standard is found.
  {
    const int d = detect_standard(env, &cAttrs, gpio.get(), &gpioVal, &vs, &is720p50);
    if (d < 0) goto fail;
    found = d == 1;
  }
  printf(".............<captrue>final videoStd = %d\n", static_cast<int>(vs));
  cAttrs.videoStd = vs;
  env->videoStd = vs;
  // Asked to stop before any input came: nothing to capture, an orderly end.
  if (!found) goto cleanup;

  if (capture_picture_size(vs, env->imageWidth, env->imageHeight, &width, &height) < 0) goto fail;
  env->imageWidth = width;
  env->imageHeight = height;

  hBufTab = create_buftab(env, width, height, &dim);
  if (!hBufTab) goto fail;

  osd.load(width, height, "capture: load osd params for osd success");

  Rendezvous_meet(env->hRendezvousStd);

  hCapture = secondPicture ? CaptureRsz_create(hBufTab, &cAttrs, env->imageWidth2, env->imageHeight2)
                           : Capture_create(hBufTab, &cAttrs);
  if (!hCapture) {
    QEL_ERR("Failed to create capture device\n");
    goto fail;
  }

  {
    CaptureFixArgs fix{env->boardType, vs, customKind, is720p50, env->videoStdString, env->bluescreen_mode, env->lum};
    int hdmi = capture_board_fixes(hCapture, &fix);
    if (env->boardType == 1 && hdmi) capture_write_edid(hCapture, gpio.get(), vs);
  }
  set_capdim(hCapture);

  for (int i = 0; i < 2; i++) {
    Buffer_Handle b = BufTab_getFreeBuf(hBufTab);
    if (!b) {
      QEL_ERR("Failed to fill video pipeline\n");
      goto fail;
    }
    if (Fifo_put(env->hOutFifo, b) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
  }

  Rendezvous_meet(env->hRendezvousInit);
  printf("Before main loop! quit_flag = %d \n", gblGetQuit());
  fflush(stdout);

  if (capture_loop(env, fifo.get(), gpio.get(), &gpioVal, &osd, width, height) < 0) goto fail;
  goto cleanup;

fail:
  gblSetQuit();
  status = THREAD_FAILURE;
cleanup:
  forecerun = 2;
  printf("captureThread:cleanup \n");
  fflush(stdout);
  slave_thread_end(status, {{env->hRendezvousStd, env->hRendezvousInit},
                            env->hPauseProcess,
                            {env->hOutFifo, nullptr, nullptr},
                            env->hRendezvousCleanup});
  osd.close();
  fifo.reset();
  if (hCapture) {
    Capture_delete(hCapture);
    hCapture = nullptr;
  }
  if (hBufTab) BufTab_delete(hBufTab);
  return status;
}

