// Sound capture (DMAI Sound) over OSS: /dev/dsp carries 16-bit little-endian
// PCM at the configured rate and channel count, /dev/mixer selects the
// recording source and sets the gains.
#pragma once
#include <cstdint>

#include "platform/dmai/buffer.h"
#include "platform/dmai/dmai.h"

typedef enum { Sound_Mode_INPUT = 0, Sound_Mode_OUTPUT = 1, Sound_Mode_FULLDUPLEX = 2 } Sound_Mode;
typedef enum { Sound_Input_MIC = 0, Sound_Input_LINE = 1 } Sound_Input;
typedef enum { Sound_Std_ALSA = 0, Sound_Std_OSS = 1 } Sound_Std;

struct Sound_Attrs {
  Int channels;
  Sound_Mode mode;
  Sound_Input soundInput;
  Int sampleRate;  // Hz
  Sound_Std soundStd;
  Int bufSize;     // bytes the driver moves at a time
  Int leftGain;    // 0..100 (larger values count as 100)
  Int rightGain;
};
// {2 channels, full duplex, line input, 44100 Hz, OSS, 4096 bytes, gains 100}
extern const Sound_Attrs Sound_Attrs_STEREO_DEFAULT;

// The device's record position (OSS SNDCTL_DSP_CURRENT_IPTR): sample
// frames recorded since recording started, and how many of them wait unread.
struct Sound_RecordCount {
  long long samples;
  int fifo_samples;
  int filler[32];
};
static_assert(sizeof(Sound_RecordCount) == 144, "layout");
enum : unsigned long { SOUND_DSP_CURRENT_IPTR = 0x80905023 };

typedef struct Sound_Object* Sound_Handle;

// Opens and sets up the devices; nullptr on failure (traced as "[Sound] ...").
Sound_Handle Sound_create(const Sound_Attrs* attrs);
// Fills the buffer from the device (blocking) and sets its bytes used to what
// arrived: Dmai_EOK (possibly with fewer bytes, even none, when the device
// ended the read early), Dmai_EIO when the device failed. The buffer's time
// stamp becomes the capture time of its first sample on the monotonic clock,
// from the device's own count of the samples it has recorded.
Int Sound_read(Sound_Handle hSound, Buffer_Handle hBuf);
Int Sound_delete(Sound_Handle hSound);
