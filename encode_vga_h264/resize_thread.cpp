// The sub-stream encoder (see resize_thread.h). Like the video thread, it
// hands the captured buffer and the output buffer to the encoder by
// reference; the only bytes it copies are the 102 of its stream header.
#include "encode_vga_h264/resize_thread.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/err_line.h"
#include "encode_vga_h264/dmai/venc1.h"
#include "platform/ce/engine.h"
#include "platform/dmai/buffer.h"

std::atomic<int> resizewidth{0};
std::atomic<int> resizeheight{0};
std::atomic<int> resizefps{0};
// Holds zeros until the first picture is encoded, whose leading IDRHEAD_LEN bytes are then copied
// here once.
unsigned char rsz_idrhead[IDRHEAD_LEN];

namespace {
void idle_one_second() {
  // Twenty naps of 50 ms make the second, and the flag is tested before each, so a quit is noticed
  // after about one nap.
  for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
}
}  // namespace

// A record given in env is only the starting point: the preset, size, chroma and rate fields are
// overwritten from env or with fixed values.
void resize_fill_params(const ResizeEnv* env, VIDENC1_Params* params) {
  *params = env->params ? *static_cast<const VIDENC1_Params*>(env->params) : Venc1_Params_DEFAULT;
  params->encodingPreset = XDM_HIGH_SPEED;
  params->maxWidth = env->imageWidth;
  params->maxHeight = env->imageHeight;
  params->inputChromaFormat = XDM_YUV_420SP;
  params->reconChromaFormat = XDM_YUV_420SP;
  // Any mode but 0 selects the storage preset and caps the rate at the target itself, where
  // video_fill_params has a separate mode 2 and a higher cap.
  if (env->videoCbr == 0) {
    params->rateControlPreset = IVIDEO_NONE;
    params->maxBitRate = 0;
  } else {
    params->rateControlPreset = IVIDEO_STORAGE;
    params->maxBitRate = env->videoBitRate;
  }
}

void resize_fill_dynparams(const ResizeEnv* env, VIDENC1_DynamicParams* dyn) {
  *dyn = env->dynParams ? *static_cast<const VIDENC1_DynamicParams*>(env->dynParams) : Venc1_DynamicParams_DEFAULT;
  dyn->size = sizeof(VIDENC1_DynamicParams);  // the standard record, no extended part
  dyn->inputWidth = env->imageWidth;
  dyn->inputHeight = env->imageHeight;
  dyn->refFrameRate = dyn->targetFrameRate = env->videoFrameRate;
  dyn->targetBitRate = env->videoBitRate;
}

void* resizeThrFxn(void* arg) {
  ResizeEnv* envp = static_cast<ResizeEnv*>(arg);
  void* status = THREAD_SUCCESS;
  // The handles start as null because a goto from an early failure reaches the clean-up, which
  // releases just what exists.
  Engine_Handle hEngine = nullptr;
  Venc1_Handle hVe = nullptr;
  VIDENC1_Params params;
  VIDENC1_DynamicParams dyn;
  bool firstPicture = true;
  Ptr ptr = nullptr;

  hEngine = Engine_open(envp->engineName, nullptr, nullptr);
  if (!hEngine) {
    QEL_ERR("Failed to open codec engine %s\n", envp->engineName);
    goto fail;
  }
  resize_fill_params(envp, &params);
  resize_fill_dynparams(envp, &dyn);
  QEL_INFO("sub-stream: %dx%d, bitrate %d, framerate %d\n", envp->imageWidth, envp->imageHeight,
           envp->videoBitRate, envp->videoFrameRate);
  hVe = Venc1_create(hEngine, envp->videoEncoder, &params, &dyn);
  if (!hVe) {
    QEL_ERR("Failed to create video encoder: %s", envp->videoEncoder);
    goto fail;
  }
  resizewidth = envp->imageWidth;
  resizeheight = envp->imageHeight;
  // Integer division drops the fraction: 30000 gives 30, but 29970 gives 29.
  resizefps = envp->videoFrameRate / 1000;
  envp->outBufSize = Venc1_getOutBufSize(hVe);
  QEL_INFO("sub-stream outBufSize = %d\n", static_cast<int>(envp->outBufSize));

  // A failure before this point never meets here itself; slave_thread_end forces the point open,
  // so that the others are not left waiting.
  Rendezvous_meet(envp->hRendezvousInit);
  QEL_INFO("quit_flag = %d\n", gblGetQuit());

  while (!gblGetQuit()) {
    if (!envp->videoEnable) {
      idle_one_second();
      continue;
    }
    int r = Fifo_get(envp->hVideoInFifo, &ptr);
    if (r == Dmai_EFLUSH) break;
    if (r < 0) {
      QEL_ERR("Failed to get buffer from video thread\n");
      goto fail;
    }
    Buffer_Handle hCapBuf = static_cast<Buffer_Handle>(ptr);
    r = Fifo_get(envp->hWriterInFifo, &ptr);
    if (r < 0) {
      QEL_ERR("Failed to get buffer from writer thread\n");
      goto fail;
    }
    Buffer_Handle hDstBuf = static_cast<Buffer_Handle>(ptr);
    if (r == Dmai_EFLUSH || !hCapBuf || !hDstBuf) break;

    // Buffers circulate between threads, so the dimensions go back to the buffer's own before the
    // encoder reads the picture.
    BufferGfx_resetDimensions(hCapBuf);
    r = Venc2_process(hVe, hCapBuf, hDstBuf, resizewidth, resizeheight);
    if (r < 0) {
      QEL_ERR("Failed to encode video buffer ret = %d\n", r);
      goto fail;
    }
    // Must come before the buffer goes to the writer, which may use the header, frame type and
    // time stamp as soon as it receives it.
    video_picture_encoded(hCapBuf, hDstBuf, &firstPicture, rsz_idrhead);
    if (Fifo_put(envp->hWriterOutFifo, hDstBuf) < 0) {
      QEL_ERR("Failed to send buffer to writer thread\n");
      goto fail;
    }
    // The encoder reads the captured picture in place, so the buffer goes back only after
    // encoding; through_substream in the video thread waits for it.
    if (Fifo_put(envp->hVideoOutFifo, hCapBuf) < 0) {
      QEL_ERR("Failed to send buffer to video thread\n");
      goto fail;
    }
  }
  gblSetQuit();  // a flushed queue: another thread ended first
  goto cleanup;

fail:
  status = THREAD_FAILURE;  // the end sets the quit flag
cleanup:
  slave_thread_end(status, {{envp->hRendezvousInit, nullptr},
                            envp->hPauseProcess,
                            {envp->hWriterOutFifo, envp->hVideoOutFifo, nullptr},
                            envp->hRendezvousCleanup,
                            "sub-stream"});
  if (hVe) Venc1_delete(hVe);
  if (hEngine) Engine_close(hEngine);
  return status;
}
