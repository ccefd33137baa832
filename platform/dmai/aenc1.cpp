/*
 * Default parameter records for an audio encoder, plus null-tolerant helpers that query or tear
 * down an object laid out as Aenc1_Object.
 */
#include "platform/dmai/aenc1.h"

#include <cstdlib>

const AUDENC1_Params Aenc1_Params_DEFAULT = {
    sizeof(AUDENC1_Params), 44100, 128000, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED,
    16, 192000, 0, 0, 0, 0};

const AUDENC1_DynamicParams Aenc1_DynamicParams_DEFAULT = {
    sizeof(AUDENC1_DynamicParams), 96000, 44100, IAUDIO_2_0, 0, 0, 16};

Int32 Aenc1_getInBufSize(Aenc1_Handle hAe) { return hAe ? hAe->minInBufSize : 0; }
Int32 Aenc1_getOutBufSize(Aenc1_Handle hAe) { return hAe ? hAe->minOutBufSize : 0; }
AUDENC1_Handle Aenc1_getVisaHandle(Aenc1_Handle hAe) { return hAe ? hAe->hEncode : nullptr; }

Int Aenc1_delete(Aenc1_Handle hAe) {
  if (hAe) {
    // The codec instance goes first, since its handle is read from the object that is freed next.
    if (hAe->hEncode) AUDENC1_delete(hAe->hEncode);
    free(hAe);
  }
  return Dmai_EOK;
}
