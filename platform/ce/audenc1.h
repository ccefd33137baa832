// Audio encoders of the Codec Engine (IAUDENC1): the parameter, argument and
// status records, the calls AUDENC1_create/_control/_process/_delete that
// run a codec found by name in an open engine, and the function table an
// audio codec implements. Records without pointers keep their fixed sizes;
// those with pointers keep their field order in the natural layout.
#pragma once
#include "platform/ce/engine.h"
#include "platform/ce/xdm.h"

// Channel modes (IAUDIO numbering).
enum { IAUDIO_1_0 = 0, IAUDIO_2_0 = 1, IAUDIO_11 = 2, IAUDIO_3_0 = 3, IAUDIO_2_1 = 4, IAUDIO_3_1 = 5,
       IAUDIO_2_2 = 6, IAUDIO_3_2 = 7, IAUDIO_2_3 = 8, IAUDIO_3_3 = 9, IAUDIO_3_4 = 10 };
// PCM sample arrangement in the input buffer.
enum { IAUDIO_BLOCK = 0, IAUDIO_INTERLEAVED = 1 };
enum { IAUDIO_CBR = 0, IAUDIO_VBR = 1 };

// Creation parameters (rates in Hz, bit rates in bit/s).
struct IAUDENC1_Params {
  XDAS_Int32 size;
  XDAS_Int32 sampleRate;
  XDAS_Int32 bitRate;
  XDAS_Int32 channelMode;
  XDAS_Int32 dataEndianness;
  XDAS_Int32 encMode;
  XDAS_Int32 inputFormat;
  XDAS_Int32 inputBitsPerSample;
  XDAS_Int32 maxBitRate;
  XDAS_Int32 dualMonoMode;
  XDAS_Int32 crcFlag;
  XDAS_Int32 ancFlag;
  XDAS_Int32 lfeFlag;
};
static_assert(sizeof(IAUDENC1_Params) == 52, "IAUDENC1_Params layout");
static_assert(offsetof(IAUDENC1_Params, inputBitsPerSample) == 28, "IAUDENC1_Params layout");
static_assert(offsetof(IAUDENC1_Params, lfeFlag) == 48, "IAUDENC1_Params layout");

// Run-time parameters.
struct IAUDENC1_DynamicParams {
  XDAS_Int32 size;
  XDAS_Int32 bitRate;
  XDAS_Int32 sampleRate;
  XDAS_Int32 channelMode;
  XDAS_Int32 lfeFlag;
  XDAS_Int32 dualMonoMode;
  XDAS_Int32 inputBitsPerSample;
};
static_assert(sizeof(IAUDENC1_DynamicParams) == 28, "IAUDENC1_DynamicParams layout");
static_assert(offsetof(IAUDENC1_DynamicParams, inputBitsPerSample) == 24, "IAUDENC1_DynamicParams layout");

// numInSamples: samples per channel in the input buffer.
struct IAUDENC1_InArgs {
  XDAS_Int32 size;  // IAUDENC1_INARGS_SIZE (not checked)
  XDAS_Int32 numInSamples;
  XDM1_SingleBufDesc ancData;
};
static_assert(offsetof(IAUDENC1_InArgs, ancData) == 8, "IAUDENC1_InArgs layout");

struct IAUDENC1_OutArgs {
  XDAS_Int32 size;
  XDAS_Int32 extendedError;
  XDAS_Int32 bytesGenerated;
  XDAS_Int32 numZeroesPadded;  // samples per channel of silence added to a short input
  XDAS_Int32 numInSamples;     // samples per channel consumed
};
static_assert(sizeof(IAUDENC1_OutArgs) == 20, "IAUDENC1_OutArgs layout");

struct IAUDENC1_Status {
  XDAS_Int32 size;  // IAUDENC1_STATUS_SIZE (not checked)
  XDAS_Int32 extendedError;
  XDM1_SingleBufDesc data;
  XDAS_Int32 validFlag;
  XDAS_Int32 lfeFlag;
  XDAS_Int32 bitRate;
  XDAS_Int32 sampleRate;
  XDAS_Int32 channelMode;
  XDAS_Int32 encMode;
  XDM_AlgBufInfo bufInfo;
};
static_assert(offsetof(IAUDENC1_Status, validFlag) == 24, "IAUDENC1_Status layout");

// The documented sizes of the records that hold pointers (32-bit layout).
enum { IAUDENC1_INARGS_SIZE = 20, IAUDENC1_STATUS_SIZE = 180 };

typedef IAUDENC1_Params AUDENC1_Params;
typedef IAUDENC1_DynamicParams AUDENC1_DynamicParams;
typedef IAUDENC1_InArgs AUDENC1_InArgs;
typedef IAUDENC1_OutArgs AUDENC1_OutArgs;
typedef IAUDENC1_Status AUDENC1_Status;
typedef XDM_CmdId AUDENC1_Cmd;
#define AUDENC1_EOK IALG_EOK
#define AUDENC1_EFAIL IALG_EFAIL

// What an audio codec implements (one table per codec, listed in engine.cpp).
// params may be a codec's extended record; its size field tells.
struct IAUDENC1_Fxns {
  // A codec instance, or nullptr when the parameters are refused.
  void* (*create)(const IAUDENC1_Params* params);
  XDAS_Int32 (*control)(void* alg, XDM_CmdId id, const IAUDENC1_DynamicParams* params,
                        IAUDENC1_Status* status);
  XDAS_Int32 (*process)(void* alg, const XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs,
                        const IAUDENC1_InArgs* inArgs, IAUDENC1_OutArgs* outArgs);
  void (*destroy)(void* alg);
};

typedef struct AUDENC1_Obj* AUDENC1_Handle;

// An instance of the audio codec `name` of the engine, or nullptr (the
// engine's last error says why).
AUDENC1_Handle AUDENC1_create(Engine_Handle engine, const char* name, const AUDENC1_Params* params);
XDAS_Int32 AUDENC1_control(AUDENC1_Handle handle, AUDENC1_Cmd id, const AUDENC1_DynamicParams* params,
                           AUDENC1_Status* status);
// Encodes one frame of PCM; the codec writes only inside outBufs' buffers.
XDAS_Int32 AUDENC1_process(AUDENC1_Handle handle, const XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs,
                           const AUDENC1_InArgs* inArgs, AUDENC1_OutArgs* outArgs);
void AUDENC1_delete(AUDENC1_Handle handle);
