// Video encoders of the Codec Engine (IVIDENC1): the parameter and argument
// records, the calls VIDENC1_create/_control/_process/_delete that run a
// codec found by name in an open engine, and the function table a video
// codec implements. Records without pointers keep their fixed sizes.
#pragma once
#include "platform/ce/engine.h"
#include "platform/ce/xdm.h"

// Picture types (XDM numbering) a video codec reports.
enum { IVIDEO1_NA_FRAME = -1, IVIDEO1_I_FRAME = 0, IVIDEO1_P_FRAME = 1, IVIDEO1_B_FRAME = 2,
       IVIDEO1_IDR_FRAME = 3 };
// Rate-control presets.
enum { IVIDEO_LOW_DELAY = 1, IVIDEO_STORAGE = 2, IVIDEO_TWOPASS = 3, IVIDEO_NONE = 4,
       IVIDEO_USER_DEFINED = 5 };
enum { IVIDEO_PROGRESSIVE = 0, IVIDEO_INTERLACED = 1 };
enum { IVIDEO_FRAME_ENCODED = 0, IVIDEO_FRAME_SKIPPED = 1 };

// Creation parameters (frame rates in frames/s x 1000, bit rates in bit/s).
struct IVIDENC1_Params {
  XDAS_Int32 size;
  XDAS_Int32 encodingPreset;
  XDAS_Int32 rateControlPreset;
  XDAS_Int32 maxHeight;
  XDAS_Int32 maxWidth;
  XDAS_Int32 maxFrameRate;
  XDAS_Int32 maxBitRate;
  XDAS_Int32 dataEndianness;
  XDAS_Int32 maxInterFrameInterval;
  XDAS_Int32 inputChromaFormat;
  XDAS_Int32 inputContentType;
  XDAS_Int32 reconChromaFormat;
};
static_assert(sizeof(IVIDENC1_Params) == 48, "IVIDENC1_Params layout");
static_assert(offsetof(IVIDENC1_Params, reconChromaFormat) == 44, "IVIDENC1_Params layout");

// Run-time parameters (XDM_SETPARAMS).
struct IVIDENC1_DynamicParams {
  XDAS_Int32 size;
  XDAS_Int32 inputHeight;
  XDAS_Int32 inputWidth;
  XDAS_Int32 refFrameRate;
  XDAS_Int32 targetFrameRate;
  XDAS_Int32 targetBitRate;
  XDAS_Int32 intraFrameInterval;
  XDAS_Int32 generateHeader;
  XDAS_Int32 captureWidth;
  XDAS_Int32 forceFrame;
  XDAS_Int32 interFrameInterval;
  XDAS_Int32 mbDataFlag;
};
static_assert(sizeof(IVIDENC1_DynamicParams) == 48, "IVIDENC1_DynamicParams layout");
static_assert(offsetof(IVIDENC1_DynamicParams, targetBitRate) == 20, "IVIDENC1_DynamicParams layout");
static_assert(offsetof(IVIDENC1_DynamicParams, mbDataFlag) == 44, "IVIDENC1_DynamicParams layout");

// The H.264 codec's extended run-time record: the standard record, then the
// codec's own tuning fields. Of those this system sets only the IDR picture
// interval (pictures; 0 = key pictures follow intraFrameInterval); the others
// are kept as given and play no part in the encoding.
struct IH264VENC_DynamicParams {
  IVIDENC1_DynamicParams videncDynamicParams;
  XDAS_Int32 codecFieldsA[17];
  XDAS_Int32 idrFrameInterval;
  XDAS_Int32 codecFieldsB[23];
};
static_assert(sizeof(IH264VENC_DynamicParams) == 212, "IH264VENC_DynamicParams layout");
static_assert(offsetof(IH264VENC_DynamicParams, idrFrameInterval) == 116,
              "IH264VENC_DynamicParams layout");
// The codec's default extended record (size 212).
extern const IH264VENC_DynamicParams H264VENC_TI_IH264VENC_DYNAMICPARAMS;

struct IVIDENC1_InArgs {
  XDAS_Int32 size;
  XDAS_Int32 inputID;  // handed back in outputID when the codec is done with the input
  XDAS_Int32 topFieldFirstFlag;
};
static_assert(sizeof(IVIDENC1_InArgs) == 12, "IVIDENC1_InArgs layout");

// A picture: its planes (for 4:2:0 semi-planar: luma, interleaved chroma),
// each line framePitch bytes apart.
struct IVIDEO1_BufDescIn {
  XDAS_Int32 numBufs;
  XDAS_Int32 frameWidth;
  XDAS_Int32 frameHeight;
  XDAS_Int32 framePitch;
  XDM1_SingleBufDesc bufDesc[XDM_MAX_IO_BUFFERS];
};

struct IVIDEO1_BufDesc {
  XDAS_Int32 numBufs;
  XDAS_Int32 frameWidth;
  XDAS_Int32 frameHeight;
  XDAS_Int32 framePitch;
  XDM1_SingleBufDesc bufDesc[3];
  XDAS_Int32 extendedError;
  XDAS_Int32 frameType;
  XDAS_Int32 topFieldFirstFlag;
  XDAS_Int32 repeatFirstFieldFlag;
  XDAS_Int32 frameStatus;
  XDAS_Int32 repeatFrame;
  XDAS_Int32 contentType;
  XDAS_Int32 chromaFormat;
};

struct IVIDENC1_OutArgs {
  XDAS_Int32 size;
  XDAS_Int32 extendedError;
  XDAS_Int32 bytesGenerated;
  XDAS_Int32 encodedFrameType;
  XDAS_Int32 inputFrameSkip;
  XDAS_Int32 outputID;
  XDM1_SingleBufDesc encodedBuf;
  IVIDEO1_BufDesc reconBufs;
};

struct IVIDENC1_Status {
  XDAS_Int32 size;
  XDAS_Int32 extendedError;
  XDM1_SingleBufDesc data;
  XDM_AlgBufInfo bufInfo;
};

typedef IVIDENC1_Params VIDENC1_Params;
typedef IVIDENC1_DynamicParams VIDENC1_DynamicParams;
typedef IVIDENC1_InArgs VIDENC1_InArgs;
typedef IVIDENC1_OutArgs VIDENC1_OutArgs;
typedef IVIDENC1_Status VIDENC1_Status;
typedef XDM_CmdId VIDENC1_Cmd;
#define VIDENC1_EOK IALG_EOK
#define VIDENC1_EFAIL IALG_EFAIL

// What a video codec implements (one table per codec, listed in engine.cpp).
struct IVIDENC1_Fxns {
  // A codec instance, or nullptr when the parameters are refused.
  void* (*create)(const IVIDENC1_Params* params);
  XDAS_Int32 (*control)(void* alg, XDM_CmdId id, const IVIDENC1_DynamicParams* params,
                        IVIDENC1_Status* status);
  XDAS_Int32 (*process)(void* alg, const IVIDEO1_BufDescIn* inBufs, XDM_BufDesc* outBufs,
                        const IVIDENC1_InArgs* inArgs, IVIDENC1_OutArgs* outArgs);
  void (*destroy)(void* alg);
};

typedef struct VIDENC1_Obj* VIDENC1_Handle;

// An instance of the video codec `name` of the engine, or nullptr (the
// engine's last error says why).
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const VIDENC1_Params* params);
XDAS_Int32 VIDENC1_control(VIDENC1_Handle handle, VIDENC1_Cmd id, const VIDENC1_DynamicParams* params,
                           VIDENC1_Status* status);
// Encodes one picture; the codec writes only inside outBufs' buffers.
XDAS_Int32 VIDENC1_process(VIDENC1_Handle handle, const IVIDEO1_BufDescIn* inBufs, XDM_BufDesc* outBufs,
                           const VIDENC1_InArgs* inArgs, VIDENC1_OutArgs* outArgs);
void VIDENC1_delete(VIDENC1_Handle handle);
