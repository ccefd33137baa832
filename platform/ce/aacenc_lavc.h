// The audio codec "aacenc" of the engine "encode": AAC-LC on libavcodec's
// native encoder, one frame of 1024 samples per channel of 16-bit
// interleaved PCM in, one AAC frame with a 7-byte ADTS header out. It takes
// the standard IAUDENC1 creation record or the codec's extended record below
// (told apart by the size field).
#pragma once
#include "platform/ce/audenc1.h"

// The extended creation record: the standard record, then the codec's own
// fields. Of those the codec reads noChannels (1 or 2); the rest are kept as
// given (output is always AAC-LC with ADTS headers, TNS as the encoder
// chooses, no parametric stereo).
struct ITTIAM_EAACPLUSENC_Params {
  IAUDENC1_Params s_iaudenc_params;
  XDAS_Int32 noChannels;
  XDAS_Int32 aacClassic;
  XDAS_Int32 psEnable;
  XDAS_Int32 dualMono;
  XDAS_Int32 downmix;
  XDAS_Int32 useSpeechConfig;
  XDAS_Int32 fNoStereoPreprocessing;
  XDAS_Int32 invQuant;
  XDAS_Int32 useTns;
  XDAS_Int32 use_ADTS;
  XDAS_Int32 use_ADIF;
  XDAS_Int32 full_bandwidth;
  XDAS_Int32 i_channels_mask;
  XDAS_Int32 i_num_coupling_chan;
  XDAS_Int32 write_program_config_element;
};
static_assert(sizeof(ITTIAM_EAACPLUSENC_Params) == 112, "ITTIAM_EAACPLUSENC_Params layout");
static_assert(offsetof(ITTIAM_EAACPLUSENC_Params, noChannels) == 52, "ITTIAM_EAACPLUSENC_Params layout");
static_assert(offsetof(ITTIAM_EAACPLUSENC_Params, use_ADTS) == 88, "ITTIAM_EAACPLUSENC_Params layout");
static_assert(offsetof(ITTIAM_EAACPLUSENC_Params, i_channels_mask) == 100,
              "ITTIAM_EAACPLUSENC_Params layout");

// The extended output record: the codec fills these two words when the
// caller's size says they are there.
struct ITTIAM_EAACPLUSENC_OutArgs {
  IAUDENC1_OutArgs s_iaudenc_outArgs;
  XDAS_Int32 i_exec_done;        // 1 once a frame was produced by the call
  XDAS_Int32 i_ittiam_err_code;  // the encoder's own error code (0: none)
};
static_assert(sizeof(ITTIAM_EAACPLUSENC_OutArgs) == 28, "ITTIAM_EAACPLUSENC_OutArgs layout");

// The codec's default extended record: two channels, AAC-LC, TNS on, ADTS on.
extern const ITTIAM_EAACPLUSENC_Params EAACPLUSENCODER_ITTIAM_PARAMS;

enum {
  AACENC_FRAME_SAMPLES = 1024,  // per channel
  AACENC_ADTS_BYTES = 7,
  AACENC_MAX_CHANNEL_BYTES = 768,  // 6144 bits per channel per frame
  AACENC_MIN_BITRATE_PER_CHANNEL = 8000,
  AACENC_MAX_BITRATE_PER_CHANNEL = 576000,
};

// The ADTS sampling-frequency index of a rate, or -1 when it is none of the twelve.
int aacenc_rate_index(int sampleRate);

extern const IAUDENC1_Fxns AACENC_LAVC_FXNS;
