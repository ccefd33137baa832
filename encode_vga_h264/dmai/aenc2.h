// The encoder pipeline's AAC encoder module: creates the codec with its
// extended creation record (two channels, AAC-LC, ADTS headers), learns the
// buffer sizes it needs and encodes one buffer of interleaved PCM per call.
// Its object begins with the DMAI Aenc1 object, so the Aenc1 size queries
// and delete work on it too.
#pragma once
#include "platform/ce/aacenc_lavc.h"
#include "platform/ce/audenc1.h"
#include "platform/dmai/aenc1.h"
#include "platform/dmai/buffer.h"

struct Aenc2_Object : Aenc1_Object {
  Int bytesPerSample;
  Int numChannels;
};
typedef Aenc2_Object* Aenc2_Handle;

// Sets channelMode and lfeFlag of the record from its channel mask (and,
// with no mask, from noChannels and dualMono).
void ia_aaclc_enc_get_channel_mode(ITTIAM_EAACPLUSENC_Params* params);

// An encoder, or nullptr (the reason goes to the DMAI trace as "[Aenc2] ...").
Aenc2_Handle Aenc2_create(Engine_Handle hEngine, const char* codecName, const AUDENC1_Params* params,
                          const AUDENC1_DynamicParams* dynParams);
// Encodes the input buffer's bytes used into the output buffer; on success
// sets the output's bytes used to the frame's length (0: no frame yet) and
// the input's to the bytes consumed. 0 or -1.
Int Aenc2_process(Aenc2_Handle hAe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);
// Deletes the codec instance and frees the object; 0, also for null.
Int Aenc2_delete(Aenc2_Handle hAe);
AUDENC1_Handle Aenc2_getVisaHandle(Aenc2_Handle hAe);
Int32 Aenc2_getInBufSize(Aenc2_Handle hAe);
Int32 Aenc2_getOutBufSize(Aenc2_Handle hAe);
