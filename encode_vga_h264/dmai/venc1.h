// Venc1: one running H.264 encoder instance for an encoding thread. Turns
// one captured 4:2:0 semi-planar picture at a time into one access unit,
// applies run-time parameter changes, and hides the codec's calling
// conventions. Results: 0, -1 codec failure, -5 invalid argument.
#pragma once
#include "platform/ce/engine.h"
#include "platform/ce/videnc1.h"
#include "platform/dmai/buffer.h"

typedef struct Venc1_Object* Venc1_Handle;

extern const VIDENC1_Params Venc1_Params_DEFAULT;
extern const VIDENC1_DynamicParams Venc1_DynamicParams_DEFAULT;

// dynParams may be the codec's extended record (its size field says so).
Venc1_Handle Venc1_create(Engine_Handle hEngine, const Char* codecName, VIDENC1_Params* params,
                          VIDENC1_DynamicParams* dynParams);
// Encodes the picture of the graphics buffer hInBuf into hOutBuf (from its
// first byte); sets hOutBuf's used bytes and hInBuf's frame type.
Int Venc1_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);
// As Venc1_process for the resizeWidth x resizeHeight picture stored right
// behind the buffer's own full picture.
Int Venc2_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, Int resizeWidth,
                  Int resizeHeight);
// Copies the stored 800x600 second picture behind a 1024x768 one; no encode.
Int Venc3_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);
Int Venc1_dyncontrol(Venc1_Handle hVe, VIDENC1_DynamicParams* dynParams);
Int Venc1_flush(Venc1_Handle hVe);
Int Venc1_delete(Venc1_Handle hVe);

Int32 Venc1_getInBufSize(Venc1_Handle hVe);
Int32 Venc1_getOutBufSize(Venc1_Handle hVe);
VIDENC1_Handle Venc1_getVisaHandle(Venc1_Handle hVe);
IVIDEO1_BufDesc* Venc1_getReconBufs(Venc1_Handle hVe);
void Venc1_setBufTab(Venc1_Handle hVe, BufTab_Handle hBufTab);
BufTab_Handle Venc1_getBufTab(Venc1_Handle hVe);
// The input buffer the codec released with the last encode; cleared on read.
Buffer_Handle Venc1_getFreeBuf(Venc1_Handle hVe);
