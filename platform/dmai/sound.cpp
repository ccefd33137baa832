#include "platform/dmai/sound.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "common/mono_clock.h"
#include "platform/sys/dev_fd.h"
#include "platform/sys/sys_dev.h"

const Sound_Attrs Sound_Attrs_STEREO_DEFAULT = {
    2, Sound_Mode_FULLDUPLEX, Sound_Input_LINE, 44100, Sound_Std_OSS, 4096, 100, 100};

namespace {
// OSS requests (Linux ioctl numbering: 'P' for the DSP, 'M' for the mixer).
const unsigned long kDspSetFragment = 0xC004500A;
const unsigned long kDspSetFmt = 0xC0045005;
const unsigned long kDspChannels = 0xC0045006;
const unsigned long kDspSpeed = 0xC0045002;
const unsigned long kMixerWriteVolume = 0xC0044D00;  // | device 0
const unsigned long kMixerWriteIGain = 0xC0044D0C;   // | device 12
const unsigned long kMixerWriteRecSrc = 0xC0044DFF;
const int kFmtS16Le = 0x10;
const int kMaskLine = 1 << 6, kMaskMic = 1 << 7;

int clamp_gain(int g) { return g < 0 ? 0 : g > 100 ? 100 : g; }

// log2 of the fragment size the buffer size asks for (16 bytes to 64 KiB).
int fragment_shift(int bufSize) {
  int s = 4;
  while (s < 16 && (1 << (s + 1)) <= bufSize) s++;
  return s;
}

}  // namespace

struct Sound_Object {
  DevFd dsp;
  Sound_Attrs attrs;
  int rate = 0;  // the device's own rate
  // Monotonic time of the device's sample 0, fixed at the first read: from
  // then on a sample's time follows from its number alone.
  bool anchored = false;
  int64_t anchorUs = 0;
  explicit Sound_Object(int fd) : dsp(fd) {}
};

static bool set_mixer(const Sound_Attrs* a) {
  DevFd mixer(sys_open("/dev/mixer", O_RDWR));
  if (mixer.get() < 0) {
    Dmai_err("[Sound] Failed to open the mixer device (%s)\n", strerror(errno));
    return false;
  }
  // Each gain takes one byte of the level word, so a gain above the OSS
  // range must not spill into the other channel.
  int vol = clamp_gain(a->leftGain) | (clamp_gain(a->rightGain) << 8);
  if (a->mode != Sound_Mode_OUTPUT) {
    int src = a->soundInput == Sound_Input_MIC ? kMaskMic : kMaskLine;
    if (sys_ioctl(mixer.get(), kMixerWriteRecSrc, &src) < 0) {
      Dmai_err("[Sound] Failed to set the recording source (%s)\n", strerror(errno));
      return false;
    }
    if (sys_ioctl(mixer.get(), kMixerWriteIGain, &vol) < 0) {
      Dmai_err("[Sound] Failed to set the input gain (%s)\n", strerror(errno));
      return false;
    }
  } else if (sys_ioctl(mixer.get(), kMixerWriteVolume, &vol) < 0) {
    Dmai_err("[Sound] Failed to set the volume (%s)\n", strerror(errno));
    return false;
  }
  return true;
}

Sound_Handle Sound_create(const Sound_Attrs* attrs) {
  if (!attrs || attrs->soundStd != Sound_Std_OSS || attrs->channels < 1 || attrs->channels > 2 ||
      attrs->sampleRate <= 0) {
    Dmai_err("[Sound] Unsupported sound attributes\n");
    return nullptr;
  }
  if (!set_mixer(attrs)) return nullptr;
  int flags = attrs->mode == Sound_Mode_INPUT ? O_RDONLY : attrs->mode == Sound_Mode_OUTPUT ? O_WRONLY : O_RDWR;
  int fd = sys_open("/dev/dsp", flags);
  if (fd < 0) {
    Dmai_err("[Sound] Failed to open the sound device (%s)\n", strerror(errno));
    return nullptr;
  }
  auto* h = new (std::nothrow) Sound_Object(fd);
  if (!h) {
    sys_close(fd);
    return nullptr;
  }
  h->attrs = *attrs;
  int frag = (0x7FFF << 16) | fragment_shift(attrs->bufSize);
  int fmt = kFmtS16Le, ch = attrs->channels, rate = attrs->sampleRate;
  if (sys_ioctl(fd, kDspSetFragment, &frag) < 0 || sys_ioctl(fd, kDspSetFmt, &fmt) < 0 || fmt != kFmtS16Le ||
      sys_ioctl(fd, kDspChannels, &ch) < 0 || ch != attrs->channels || sys_ioctl(fd, kDspSpeed, &rate) < 0) {
    Dmai_err("[Sound] Failed to set up the sound device (%s)\n", strerror(errno));
    delete h;
    return nullptr;
  }
  if (rate != attrs->sampleRate)
    Dmai_dbg("[Sound] Sample rate %d asked for, the device runs at %d\n", attrs->sampleRate, rate);
  h->rate = rate > 0 ? rate : attrs->sampleRate;
  return h;
}

// The capture time of the first of the `frames` sample frames just read: the
// device's count says which sample that was (recorded minus still waiting
// minus just read), and the sample's number gives its time. A device that
// cannot tell its count is taken to have recorded the last of them now.
static void stamp_first_sample(Sound_Object* h, Buffer_Handle hBuf, int64_t frames) {
  Sound_RecordCount c;
  memset(&c, 0, sizeof c);
  const bool counted = sys_ioctl(h->dsp.get(), SOUND_DSP_CURRENT_IPTR, &c) == 0 && c.samples >= 0;
  const int64_t now = qel_mono_us();
  if (!counted) {
    Buffer_setTimeStamp(hBuf, now - frames * 1000000 / h->rate);
    return;
  }
  if (!h->anchored) {
    h->anchored = true;
    h->anchorUs = now - static_cast<int64_t>(c.samples) * 1000000 / h->rate;
  }
  const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(c.samples) - std::max(0, c.fifo_samples) - frames);
  Buffer_setTimeStamp(hBuf, h->anchorUs + first * 1000000 / h->rate);
}

Int Sound_read(Sound_Handle hSound, Buffer_Handle hBuf) {
  if (!hSound || !hBuf) return Dmai_EINVAL;
  auto* p = reinterpret_cast<char*>(Buffer_getUserPtr(hBuf));
  Int32 want = Buffer_getSize(hBuf), got = 0;
  Buffer_setNumBytesUsed(hBuf, 0);
  while (got < want) {
    ssize_t r = sys_read(hSound->dsp.get(), p + got, static_cast<size_t>(want - got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Dmai_err("[Sound] Failed to read from the sound device (%s)\n", strerror(errno));
      return Dmai_EIO;
    }
    if (r == 0) break;
    got += static_cast<Int32>(r);
  }
  Buffer_setNumBytesUsed(hBuf, got);
  stamp_first_sample(hSound, hBuf, got / (2 * hSound->attrs.channels));
  return Dmai_EOK;
}

Int Sound_delete(Sound_Handle hSound) {
  delete hSound;
  return Dmai_EOK;
}
