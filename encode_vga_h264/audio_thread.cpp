// The audio thread: captures 16-bit stereo PCM from the sound input, encodes
// it to AAC-LC frames with ADTS headers and hands each frame to the
// publishing library as QEL_MMNP_FRAME_AAC, after telling the library the
// sample rate. With the audio embedded in the video input the rate follows
// the receiver's report, and a change of rate rebuilds encoder, buffers and
// sound device; the engine stays open for the thread's life.
#include "encode_vga_h264/audio_thread.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "common/err_line.h"
#include "encode_vga_h264/dmai/aenc2.h"
#include "encode_vga_h264/slave.h"
#include "libsrc/qel_mmnp.h"
#include "platform/ce/engine.h"
#include "platform/dmai/aenc1.h"
#include "platform/dmai/buffer.h"
#include "platform/dmai/sound.h"
#include "platform/sys/sys_dev.h"
#include "platform/sys/system_action.h"

namespace {

const char* const kAdv7441Audio = "/proc/adv7441/audio";
const char* const kGv7601Audio = "/proc/gv7601/audio";
const unsigned long kGpioSetLine = 4;
const uint32_t kAudioSelectPin = 30;
const int kProcReadMax = 64;
const int kFrameSamples = 1024;  // per channel, one AAC frame
const size_t kMaxHeldFrames = 8;  // more than any encoder keeps back

struct GpioLine {
  uint32_t pin;
  uint32_t value;
};

const char* audio_proc_file(int boardType) {
  if (boardType == 1) return kAdv7441Audio;
  if (boardType == 7) return kGv7601Audio;
  return nullptr;
}

// Audio input path: 0 the receiver's embedded audio, 1 the line input.
void select_audio_input(int fromVideo) {
  GpioLine line = {kAudioSelectPin, fromVideo == 1 ? 0u : 1u};
  int fd = sys_open("/dev/dm365_gpio", O_RDWR);
  if (fd < 0) {
    QEL_ERR("audio: cannot open /dev/dm365_gpio to select the audio input\n");
    return;
  }
  if (sys_ioctl(fd, kGpioSetLine, &line) < 0) QEL_ERR("audio: cannot set GPIO %u\n", kAudioSelectPin);
  sys_close(fd);
}

// The decimal number at the start of s (leading blanks and a sign allowed),
// held to the int range.
int parse_rate(const char* s) {
  errno = 0;
  long v = strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The encoder's rate for an embedded rate: rates above 96000 Hz are not AAC
// rates; multiples of 32000 map to 32000, the others to 44100 (nothing is
// resampled: the samples keep coming at the source rate).
int rate_for_source(int v) {
  if (v <= 96000) return v;
  return v % 32000 == 0 ? 32000 : 44100;
}

int bitrate_for_rate(int rate, int bitRate) {
  if (rate >= 44100 && bitRate < 96000) return 96000;
  if (rate <= 16000 && bitRate > 32000) return 32000;
  return bitRate;
}

// One AAC frame's time at the rate, for the pause after a read that gave nothing.
useconds_t frame_time_us(int rate) {
  if (rate <= 0) rate = 8000;
  return static_cast<useconds_t>(static_cast<int64_t>(kFrameSamples) * 1000000 / rate);
}

}  // namespace

void (*audio_read_pause)(useconds_t us) = [](useconds_t us) { usleep(us); };

int get_samplerate_from_video(int boardType) {
  const char* file = audio_proc_file(boardType);
  if (!file) {
    QEL_ERR("Invalid boardtype(%d)", boardType);
    return -1;
  }
  int fd = sys_open(file, O_RDWR);
  if (fd < 0) return 0;
  char buf[kProcReadMax + 1];
  ssize_t n = sys_read(fd, buf, kProcReadMax);
  sys_close(fd);
  if (n < 3) return 0;
  buf[n] = '\0';
  return parse_rate(buf + 2);
}

int modify_audio_proc(int boardType, int fromVideo) {
  const char* file = audio_proc_file(boardType);
  if (!file) return -1;
  int fd = sys_open(file, O_RDWR);
  if (fd < 0) {
    QEL_ERR("audio Failed to open file[%s]\n", file);
    return -1;
  }
  char buf[kProcReadMax];
  ssize_t n = sys_read(fd, buf, sizeof buf);
  if (n <= 0) {
    QEL_ERR("audio Failed to read file[%s]\n", file);
    sys_close(fd);
    return -1;
  }
  buf[0] = fromVideo == 1 ? '1' : '0';
  // The driver takes the text at offset 0; a plain file must be rewritten
  // there too, not appended to.
  int ret = 0;
  if (sys_lseek(fd, 0, SEEK_SET) != 0 || sys_write(fd, buf, static_cast<size_t>(n)) != n) {
    QEL_ERR("audio Failed to write file[%s]\n", file);
    ret = -1;
  }
  sys_close(fd);
  return ret;
}

namespace {

enum { CHAIN_READY = 0, CHAIN_WAIT = 1, CHAIN_FAILED = -1 };

// Builds the encoder chain for the current rate (the embedded audio's rate
// when the audio comes with the video, which must be known first): rate and
// bit rate settled, the library told the rate, the encoder and its two
// buffers made. CHAIN_WAIT: not now (no rate yet, or the encoder refused;
// after a pause), CHAIN_FAILED: no buffers.
int make_chain(AudioEnv* envp, Engine_Handle hEngine, AUDENC1_Params* params, AUDENC1_DynamicParams* dynParams,
               int* videoSampleRate, Aenc2_Handle* hAe, Buffer_Handle* hInBuf, Buffer_Handle* hOutBuf) {
  if (envp->audioFromVideo == 1) {
    *videoSampleRate = get_samplerate_from_video(envp->boardType);
    envp->sampleRate = rate_for_source(*videoSampleRate);
    if (*videoSampleRate == 0 || envp->sampleRate == 0) {
      printf("audio samplerate %d env->samplerate %d,so waiting... \n", *videoSampleRate, envp->sampleRate);
      fflush(stdout);
      sleep(1);
      return CHAIN_WAIT;
    }
    int downsample = (*videoSampleRate + envp->sampleRate / 4) / envp->sampleRate;
    if (downsample > 1) printf("audio: videoSampleRate=%d , downsample = %d\n", *videoSampleRate, downsample);
  }
  printf("audio: Get new value of envp->sampleRate = %d\n", envp->sampleRate);
  envp->audioBitRate = bitrate_for_rate(envp->sampleRate, envp->audioBitRate);

  params->bitRate = dynParams->bitRate = envp->audioBitRate;
  params->sampleRate = dynParams->sampleRate = envp->sampleRate;
  int rate = envp->sampleRate;
  qel_mmnp_setopt(envp->hQmn, QEL_MMNP_OPT_SAMPLERATE, &rate, sizeof rate);

  *hAe = Aenc2_create(hEngine, envp->audioEncoder, params, dynParams);
  if (!*hAe) {
    QEL_ERR("Failed to create audio encoder: %s\n", envp->audioEncoder);
    usleep(100000);
    return CHAIN_WAIT;
  }
  printf("audio: Aenc1_getInBufSize(hAe1) = %d\n", Aenc1_getInBufSize(*hAe));
  printf("audio: Aenc1_getOutBufSize(hAe1) = %d\n", Aenc1_getOutBufSize(*hAe));
  fflush(stdout);  // a new chain is news for whoever watches the log
  *hOutBuf = Buffer_create(Aenc1_getOutBufSize(*hAe), &Buffer_Attrs_DEFAULT);
  *hInBuf = Buffer_create(Aenc1_getInBufSize(*hAe), &Buffer_Attrs_DEFAULT);
  if (!*hOutBuf || !*hInBuf) {
    QEL_ERR("Failed to allocate audio buffers\n");
    return CHAIN_FAILED;
  }
  return CHAIN_READY;
}

// The sound device at the current rate, stereo line input at twice the
// volume; with the audio from the video, the receiver's I2S routed into the
// sound port. Null, with the line, when it cannot be opened.
Sound_Handle open_sound(const AudioEnv* envp, int fromVideo) {
  Sound_Attrs sAttrs = Sound_Attrs_STEREO_DEFAULT;
  sAttrs.sampleRate = envp->sampleRate;
  sAttrs.channels = 2;
  sAttrs.leftGain = 2 * envp->volume;
  sAttrs.rightGain = 2 * envp->volume;
  sAttrs.mode = Sound_Mode_FULLDUPLEX;
  sAttrs.soundInput = Sound_Input_LINE;
  sAttrs.soundStd = Sound_Std_OSS;
  sAttrs.bufSize = 4096;
  printf("sAttrs.rightGain = %d\n", sAttrs.rightGain);
  Sound_Handle h = Sound_create(&sAttrs);
  if (!h) {
    QEL_ERR("Failed to create audio device\n");
    return nullptr;
  }
  if (fromVideo == 1) {
    // Route the receiver's I2S audio into the sound port.
    qel_system("./mreg -m 0x01d02008 0x02300030 \n");
    qel_system("./mreg -m 0x01d0200C 0x80A10040 \n");
    qel_system("./mreg -m 0x01d02008 0x02f10031 \n");
  }
  return h;
}

// Releases the encoder chain and the sound device (each may be absent).
void release_chain(Aenc2_Handle* hAe, Buffer_Handle* hInBuf, Buffer_Handle* hOutBuf, Sound_Handle* hSound) {
  Aenc1_delete(*hAe);
  *hAe = nullptr;
  if (*hOutBuf) Buffer_delete(*hOutBuf);
  if (*hInBuf) Buffer_delete(*hInBuf);
  *hOutBuf = *hInBuf = nullptr;
  if (*hSound) Sound_delete(*hSound);
  *hSound = nullptr;
}

}  // namespace

// Hands one encoded AAC frame to the publishing library with the capture
// time of its first sample (from the sound device's count, on the monotonic
// clock of the video frames' times).
static int put_aac_frame(const AudioEnv* envp, Buffer_Handle out, int64_t stamp) {
  Qel_Mmnp_AvData av;
  memset(&av, 0, sizeof av);
  av.size = QEL_MMNP_AVDATA_SIZE;
  av.type = QEL_MMNP_FRAME_AAC;
  av.data = reinterpret_cast<unsigned char*>(Buffer_getUserPtr(out));
  av.len = Buffer_getNumBytesUsed(out);
  av.tv_sec = static_cast<uint32_t>(stamp / 1000000);
  av.tv_usec = static_cast<uint32_t>(stamp % 1000000);
  av.width = 16;
  av.height = 2;
  av.samplerate = envp->sampleRate;
  return qel_mmnp_putdata_tolib(envp->hQmn, &av);
}

void* audioThrFxn(void* arg) {
  auto* envp = static_cast<AudioEnv*>(arg);
  void* status = THREAD_SUCCESS;
  Engine_Handle hEngine = nullptr;
  Aenc2_Handle hAe = nullptr;
  Sound_Handle hSound = nullptr;
  Buffer_Handle hOutBuf = nullptr, hInBuf = nullptr;
  AUDENC1_Params defaultParams = Aenc1_Params_DEFAULT;
  AUDENC1_DynamicParams defaultDynParams = Aenc1_DynamicParams_DEFAULT;
  AUDENC1_Params* params = envp->params ? static_cast<AUDENC1_Params*>(envp->params) : &defaultParams;
  AUDENC1_DynamicParams* dynParams =
      envp->dynParams ? static_cast<AUDENC1_DynamicParams*>(envp->dynParams) : &defaultDynParams;
  const int fromVideo = envp->audioFromVideo;
  int videoSampleRate = 0;
  int failCount = 0;
  long long readCount = 0;
  // Capture times of the frames the encoder has taken and not yet given
  // back: an encoder that needs the next frame to finish one gives out the
  // oldest it holds.
  std::deque<int64_t> heldStamps;

  printf("audio:fromVideo=%d\n", fromVideo);
  select_audio_input(fromVideo);

  hEngine = Engine_open(envp->engineName, nullptr, nullptr);
  if (!hEngine) {
    QEL_ERR("Failed to open codec engine %s\n", envp->engineName);
    status = THREAD_FAILURE;
    goto cleanup;
  }

  params->bitRate = dynParams->bitRate = envp->audioBitRate;
  params->sampleRate = dynParams->sampleRate = envp->sampleRate;
  printf("audio: params->sampleRate = %d\n", params->sampleRate);
  printf("audio: dynParams->sampleRate = %d\n", dynParams->sampleRate);
  printf("audio: params->bitRate = %d\n", params->bitRate);
  printf("audio: dynParams->bitRate = %d\n", dynParams->bitRate);

  Rendezvous_meet(envp->hRendezvousInit);

  if (envp->boardType == 1 || envp->boardType == 7)
    printf("modify_audio_proc return %d\n", modify_audio_proc(envp->boardType, fromVideo));
  printf("audio: Setting info:envp->sampleRate = %d\n", envp->sampleRate);
  printf("audio: before main loop! quit_flag = %d \n", gblGetQuit());
  fflush(stdout);

  while (!gblGetQuit()) {
    if (!hAe) {
      const int c = make_chain(envp, hEngine, params, dynParams, &videoSampleRate, &hAe, &hInBuf, &hOutBuf);
      if (c == CHAIN_FAILED) {
        status = THREAD_FAILURE;
        goto cleanup;
      }
      if (c == CHAIN_WAIT) continue;
    }

    if (!hSound && !(hSound = open_sound(envp, fromVideo))) {
      status = THREAD_FAILURE;
      goto cleanup;
    }

    bool readOk = Sound_read(hSound, hInBuf) == Dmai_EOK;
    if (!readOk) {
      QEL_ERR("Failed to read audio buffer, read_failed_times=%d\n", failCount);
      failCount++;
      printf("read=%lld, fail=%d\n\n\n", readCount, failCount);
    } else {
      failCount = 0;
    }
    readCount++;

    if (failCount > 4 || readCount > 16) {
      int newRate = fromVideo == 1 ? get_samplerate_from_video(envp->boardType) : videoSampleRate;
      if (fromVideo == 1 && newRate != videoSampleRate) {
        printf("audio samplerate change from %d to %d \n", videoSampleRate, newRate);
        fflush(stdout);
        release_chain(&hAe, &hInBuf, &hOutBuf, &hSound);
        heldStamps.clear();
        failCount = 0;
        readCount = 0;
        continue;
      }
      if (failCount > 4) {
        printf("audio : failed to read buffer too many times!! ");
        failCount = 0;
      }
    }

    if (!readOk || Buffer_getNumBytesUsed(hInBuf) == 0) {
      // The device gave nothing: give it one frame's time rather than
      // asking again at once.
      audio_read_pause(frame_time_us(envp->sampleRate));
      continue;
    }

    if (Aenc2_process(hAe, hInBuf, hOutBuf) < 0) {
      QEL_ERR("Failed to encode audio buffer\n");
      status = THREAD_FAILURE;
      goto cleanup;
    }
    heldStamps.push_back(Buffer_getTimeStamp(hInBuf));
    if (Buffer_getNumBytesUsed(hOutBuf) == 0) {
      printf("audio:Warning, zero bytes audio encoded");
      if (heldStamps.size() > kMaxHeldFrames) heldStamps.pop_front();
    } else {
      const int64_t stamp = heldStamps.front();
      heldStamps.pop_front();
      if (put_aac_frame(envp, hOutBuf, stamp) < 0) {
        QEL_ERR("put encoded data to mmnp failed");
        status = THREAD_FAILURE;
        goto cleanup;
      }
    }
  }

cleanup:
  slave_thread_end(status, {{envp->hRendezvousInit, nullptr}, envp->hPauseProcess, {}, envp->hRendezvousCleanup});
  release_chain(&hAe, &hInBuf, &hOutBuf, &hSound);
  if (hEngine) Engine_close(hEngine);
  return status;
}
