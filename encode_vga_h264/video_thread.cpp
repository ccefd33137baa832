// The video encode thread (see video_thread.h). Pictures and output buffers
// go to the encoder by reference; the only bytes this thread copies are the
// 102 of the stream header, once a run.
#include "encode_vga_h264/video_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "encode_vga_h264/dmai/venc1.h"
#include "libsrc/qel_mmnp.h"
#include "platform/ce/engine.h"
#include "platform/dmai/buffer.h"

unsigned char idrhead[IDRHEAD_LEN];
std::atomic<int64_t> destval{0};
std::atomic<int> live_framerate{0};

namespace {

// Target bit rates up to this are too low for the encoder's first picture:
// it starts 500000 bit/s higher and is set back after that picture.
constexpr int LOW_BITRATE_LIMIT = 499999;
constexpr int LOW_BITRATE_RAISE = 500000;

void idle_one_second() {
  for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
}

}  // namespace

void video_fill_params(const VideoEnv* env, VIDENC1_Params* params) {
  *params = Venc1_Params_DEFAULT;
  params->encodingPreset = XDM_HIGH_SPEED;
  if (env->videoCbr == 0)
    params->rateControlPreset = IVIDEO_NONE;
  else if (env->videoCbr == 2)
    params->rateControlPreset = IVIDEO_USER_DEFINED;
  else
    params->rateControlPreset = IVIDEO_STORAGE;
  params->maxWidth = env->imageWidth;
  params->maxHeight = env->imageHeight;
  params->maxFrameRate = 85000;
  if (env->videoCbr == 0) {
    params->maxBitRate = 0;
  } else {
    // Twice the target plus a margin; left undoubled when the double would
    // not fit the codec's 32-bit field.
    const int64_t sum = static_cast<int64_t>(env->videoBitRate) + 300000;
    int64_t max = sum >= 4000000000LL || 2 * sum > INT32_MAX ? sum : 2 * sum;
    if (max > INT32_MAX) max = INT32_MAX;
    params->maxBitRate = static_cast<XDAS_Int32>(max);
  }
  params->inputChromaFormat = XDM_YUV_420SP;
  params->reconChromaFormat = XDM_YUV_420SP;
}

void video_fill_dynparams(const VideoEnv* env, IH264VENC_DynamicParams* dyn) {
  *dyn = H264VENC_TI_IH264VENC_DYNAMICPARAMS;
  dyn->videncDynamicParams = Venc1_DynamicParams_DEFAULT;
  VIDENC1_DynamicParams& d = dyn->videncDynamicParams;
  d.size = sizeof(IH264VENC_DynamicParams);
  d.inputWidth = env->imageWidth;
  d.inputHeight = env->imageHeight;
  d.refFrameRate = d.targetFrameRate = env->videoFrameRate;
  d.targetBitRate = env->videoBitRate;
  d.intraFrameInterval = 0;
  d.interFrameInterval = 0;
  dyn->idrFrameInterval = env->intraFrameInterval;
}

int video_fifo_poll(int fd, DynamicParam* param) {
  unsigned char buf[FIFO_M2S_VIDEO_LEN];
  ssize_t n;
  do n = read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return VIDEO_FIFO_EMPTY;
  printf("videofifo: read %d bytes\n", static_cast<int>(n));

  Fifo_M2S_Msg head;
  DynamicParam p;
  if (n >= static_cast<ssize_t>(sizeof head)) {
    memcpy(&head, buf, sizeof head);
    if (head.type != FIFO_M2S_DYNAMIC_PARAMS) {
      printf("Invalid Fifo Message(type=%d), readlen=%d, just drop\n", head.type, static_cast<int>(n));
      long rest = fifo_drain(fd);
      if (rest > 0) printf("videofifo: dropped %ld more bytes queued behind it\n", rest);
      return VIDEO_FIFO_DROPPED;
    }
  }
  if (n < static_cast<ssize_t>(FIFO_M2S_VIDEO_LEN) || fifo_m2s_decode(buf, n, &head, &p) == 0) {
    printf("videofifo: short message of %d bytes, dropped\n", static_cast<int>(n));
    return VIDEO_FIFO_DROPPED;
  }
  bool reservedZero = true;
  for (int32_t r : p.reserved) reservedZero = reservedZero && r == 0;
  if (p.size != static_cast<int32_t>(sizeof(DynamicParam)) || !reservedZero) {
    long rest = fifo_drain(fd);
    printf("videofifo: malformed message (size %d), dropped with %ld bytes behind it\n", p.size, rest);
    return VIDEO_FIFO_DROPPED;
  }
  *param = p;
  return VIDEO_FIFO_PARAMS;
}

namespace {

// A live change from the supervisor: each value above 0 replaces the
// running one (bit rate in kbit/s, frame rate in frames/s, IDR interval),
// and the codec takes them at once. A new frame rate also paces the capture
// and goes to the publishing library (hQmn, when there is one), whose
// senders time and pace their frames by it. 0, or -1 when the codec
// refused them.
int apply_live_change(Venc1_Handle hVe1, IH264VENC_DynamicParams* dynParams, const DynamicParam& p,
                      bool* restoreBitRate, Qel_Mmnp_Object* hQmn) {
  VIDENC1_DynamicParams& dyn = dynParams->videncDynamicParams;
  printf("Get Fifo Message-Dynamic Params\n");
  printf("video_dynamicparams: bitrate %d, fps %d, idrinterval %d\n", p.videobitrate,
         p.videofps, p.videoidrinterval);
  if (p.videobitrate > 0) {
    dyn.targetBitRate = static_cast<XDAS_Int32>(
        static_cast<int64_t>(p.videobitrate) * 1000 > INT32_MAX
            ? INT32_MAX
            : p.videobitrate * 1000);
    // The operator's rate wins over the start-up restore.
    *restoreBitRate = false;
  }
  if (p.videofps > 0)
    dyn.refFrameRate = dyn.targetFrameRate = static_cast<XDAS_Int32>(
        static_cast<int64_t>(p.videofps) * 1000 > INT32_MAX
            ? INT32_MAX
            : p.videofps * 1000);
  if (p.videoidrinterval > 0) {
    dyn.intraFrameInterval = 0;
    dynParams->idrFrameInterval = p.videoidrinterval;
  }
  int r = Venc1_dyncontrol(hVe1, &dyn);
  if (r != 0) {
    QEL_ERR("Failed to change video dynamic params, ret=%d\n", r);
    return -1;
  }
  if (p.videofps > 0) {
    destval.store(1000000 / p.videofps);
    printf("fps change to %d, delta change to %lld\n", p.videofps,
           static_cast<long long>(destval.load()));
    int fps = p.videofps;
    live_framerate.store(fps);
    if (hQmn && qel_mmnp_setopt(hQmn, QEL_MMNP_OPT_FRAMERATE, &fps, sizeof fps) != QEL_MMNP_RET_OK)
      printf("videofifo: the stream library refused frame rate %d\n", fps);
  }
  return 0;
}

// Gives the first two pictures straight back, so that capture runs ahead:
// 0, 1 when a queue was flushed (another thread ended first), -1 a failure.
int prime_capture(VideoEnv* envp) {
  for (int i = 0; i < 2; i++) {
    Ptr ptr = nullptr;
    int r = Fifo_get(envp->hCaptureInFifo, &ptr);
    if (r == Dmai_EFLUSH) return 1;
    if (r < 0) {
      QEL_ERR("Failed to get buffer from capture thread\n");
      return -1;
    }
    if (Fifo_put(envp->hCaptureOutFifo, ptr) < 0) {
      QEL_ERR("Failed to send buffer to captrue thread\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

namespace {

// With a sub-stream encoder the captured buffer goes through it (it encodes
// the second picture stored behind the main one) before it goes back to the
// capture thread. 0, Dmai_EFLUSH when the queue was flushed, -1 on failure.
int through_substream(const VideoEnv* envp, Buffer_Handle* cap) {
  if (!envp->hSubOutFifo || !envp->hSubInFifo) return 0;
  if (Fifo_put(envp->hSubOutFifo, *cap) < 0) {
    QEL_ERR("Failed to send buffer to resize thread\n");
    return -1;
  }
  Ptr ptr = nullptr;
  const int r = Fifo_get(envp->hSubInFifo, &ptr);
  if (r == Dmai_EFLUSH) return Dmai_EFLUSH;
  if (r < 0 || !ptr) {
    QEL_ERR("Failed to get buffer from resize thread\n");
    return -1;
  }
  *cap = static_cast<Buffer_Handle>(ptr);
  return 0;
}

}  // namespace

void video_picture_encoded(Buffer_Handle cap, Buffer_Handle dst, bool* first, unsigned char* head) {
  if (*first) {
    memcpy(head, Buffer_getUserPtr(dst), IDRHEAD_LEN);
    *first = false;
  }
  // The picture type and its capture time travel with the buffer that holds
  // the picture.
  BufferGfx_setFrameType(dst, BufferGfx_getFrameType(cap));
  Buffer_setTimeStamp(dst, Buffer_getTimeStamp(cap));
}

void* videoThrFxn(void* arg) {
  VideoEnv* envp = static_cast<VideoEnv*>(arg);
  void* status = THREAD_SUCCESS;
  Engine_Handle hEngine = nullptr;
  Venc1_Handle hVe1 = nullptr;
  VIDENC1_Params params;
  IH264VENC_DynamicParams dynParams;
  VIDENC1_DynamicParams& dyn = dynParams.videncDynamicParams;
  bool restoreBitRate = false;  // raised at creation, not yet set back
  bool firstPicture = true;
  Ptr ptr = nullptr;

  UniqueFd fifo(open(qel_path(VIDEO_FIFO_PATH).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) QEL_ERR("open videofifo");

  hEngine = Engine_open(envp->engineName, nullptr, nullptr);
  if (!hEngine) {
    QEL_ERR("Failed to open codec engine %s\n", envp->engineName);
    goto fail;
  }

  QEL_INFO("videoEnv: %dx%d, bitrate %d, framerate %d\n", envp->imageWidth, envp->imageHeight,
           envp->videoBitRate, envp->videoFrameRate);
  if (envp->imageWidth == 1920 && envp->imageHeight == 1088) envp->imageHeight = 1080;

  video_fill_params(envp, &params);
  video_fill_dynparams(envp, &dynParams);
  if (dyn.targetBitRate <= LOW_BITRATE_LIMIT) {
    dyn.targetBitRate += LOW_BITRATE_RAISE;
    restoreBitRate = true;
  }
  QEL_INFO("encoder maximum size %dx%d\n", params.maxWidth, params.maxHeight);

  hVe1 = Venc1_create(hEngine, envp->videoEncoder, &params, &dyn);
  if (!hVe1) {
    QEL_ERR("Failed to create video encoder: %s", envp->videoEncoder);
    goto fail;
  }
  envp->outBufSize = Venc1_getOutBufSize(hVe1);
  QEL_INFO("outBufSize = %d\n", static_cast<int>(envp->outBufSize));

  switch (prime_capture(envp)) {
    case 1: goto done;
    case -1: goto fail;
    default: break;
  }

  Rendezvous_meet(envp->hRendezvousInit);
  QEL_INFO("quit_flag = %d, bitrate %d, framerate %d, intraFrameInterval %d\n", gblGetQuit(),
           dyn.targetBitRate, dyn.targetFrameRate, dynParams.idrFrameInterval);

  while (!gblGetQuit()) {
    if (!envp->videoEnable) {
      idle_one_second();
      continue;
    }

    DynamicParam video_dynamicparams;
    const int polled = fifo ? video_fifo_poll(fifo.get(), &video_dynamicparams) : VIDEO_FIFO_EMPTY;
    if (polled == VIDEO_FIFO_PARAMS && apply_live_change(hVe1, &dynParams, video_dynamicparams, &restoreBitRate,
                                                             envp->hQmn) < 0)
      goto fail;
    if (polled != VIDEO_FIFO_EMPTY) fflush(stdout);

    Buffer_Handle hCapBuf = nullptr, hDstBuf = nullptr;
    int r = Fifo_get(envp->hCaptureInFifo, &ptr);
    if (r == Dmai_EFLUSH) break;
    if (r < 0) {
      QEL_ERR("Failed to get buffer from capture thread\n");
      goto fail;
    }
    hCapBuf = static_cast<Buffer_Handle>(ptr);
    r = Fifo_get(envp->hWriterInFifo, &ptr);
    if (r < 0) {
      QEL_ERR("Failed to get buffer from writer thread\n");
      goto fail;
    }
    hDstBuf = static_cast<Buffer_Handle>(ptr);
    if (r == Dmai_EFLUSH || !hCapBuf || !hDstBuf) break;

    BufferGfx_resetDimensions(hCapBuf);
    r = Venc1_process(hVe1, hCapBuf, hDstBuf);
    if (r < 0) {
      QEL_ERR("Failed to encode video buffer ret = %d\n", r);
      goto fail;
    }
    video_picture_encoded(hCapBuf, hDstBuf, &firstPicture, idrhead);
    if (Fifo_put(envp->hWriterOutFifo, hDstBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }
    r = through_substream(envp, &hCapBuf);
    if (r == Dmai_EFLUSH) break;
    if (r < 0) goto fail;
    if (Fifo_put(envp->hCaptureOutFifo, hCapBuf) < 0) {
      QEL_ERR("Failed to send buffer to display thread\n");
      goto fail;
    }

    if (restoreBitRate) {
      restoreBitRate = false;
      dyn.targetBitRate = envp->videoBitRate;
      r = Venc1_dyncontrol(hVe1, &dyn);
      if (r != 0) printf(" after venc1_dyncontrol done! ret=%d\n", r);
    }
  }
  // A flushed queue: another thread ended first.
done:
  gblSetQuit();
  goto cleanup;

fail:
  status = THREAD_FAILURE;  // the end sets the quit flag
cleanup:
  slave_thread_end(status, {{envp->hRendezvousInit, nullptr},
                            envp->hPauseProcess,
                            {envp->hWriterOutFifo, envp->hCaptureOutFifo, envp->hSubOutFifo},
                            envp->hRendezvousCleanup,
                            "video"});
  if (hVe1) Venc1_delete(hVe1);
  if (hEngine) Engine_close(hEngine);
  return status;
}
