// Audio encoder helpers of DMAI (Aenc1): the default creation and run-time
// records of an IAUDENC1 codec, and the buffer-size queries and delete that
// work on any encoder object laid out as Aenc1_Object (the encoder
// pipeline's own Aenc2 objects begin with it).
#pragma once
#include "platform/ce/audenc1.h"
#include "platform/dmai/dmai.h"

struct Aenc1_Object {
  AUDENC1_Handle hEncode;  // the codec instance
  Int32 minInBufSize;      // bytes, as the codec reports them
  Int32 minOutBufSize;
};
typedef Aenc1_Object* Aenc1_Handle;

// {52, 44100 Hz, 128000 bit/s, stereo, 16-bit little-endian, CBR,
//  interleaved, 16 bits, at most 192000 bit/s, no dual mono, CRC, ancillary
//  data or LFE}
extern const AUDENC1_Params Aenc1_Params_DEFAULT;
// {28, 96000 bit/s, 44100 Hz, stereo, no LFE, no dual mono, 16 bits}
extern const AUDENC1_DynamicParams Aenc1_DynamicParams_DEFAULT;

Int32 Aenc1_getInBufSize(Aenc1_Handle hAe);
Int32 Aenc1_getOutBufSize(Aenc1_Handle hAe);
AUDENC1_Handle Aenc1_getVisaHandle(Aenc1_Handle hAe);
// Deletes the codec instance and frees the object (allocated with malloc);
// Dmai_EOK, also for a null handle.
Int Aenc1_delete(Aenc1_Handle hAe);
