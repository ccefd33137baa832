/*
 * Wraps the audio encoder behind a small object that remembers the buffer sizes and the sample
 * layout. Aenc2_create fills the extended creation record, opens the codec and asks it for its
 * buffer needs. Aenc2_process then uses the stored bytes per sample and channel count to convert
 * between buffer bytes and the sample counts the codec works with.
 */
#include "encode_vga_h264/dmai/aenc2.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void ia_aaclc_enc_get_channel_mode(ITTIAM_EAACPLUSENC_Params* p) {
  IAUDENC1_Params& s = p->s_iaudenc_params;
  switch (p->i_channels_mask) {
    // Without a mask the channel count decides, and dualMono separates stereo from two independent
    // channels. A combination not listed here leaves channelMode as it was.
    case 0:
      if (p->noChannels == 1) s.channelMode = IAUDIO_1_0;
      else if (p->noChannels == 2 && p->dualMono == 0) s.channelMode = IAUDIO_2_0;
      else if (p->noChannels == 2 && p->dualMono == 1) s.channelMode = IAUDIO_11;
      break;
    case 0x07: s.channelMode = IAUDIO_3_0; break;
    case 0x103: s.channelMode = IAUDIO_2_1; break;
    case 0x107: s.channelMode = IAUDIO_3_1; break;
    case 0xC3: s.channelMode = IAUDIO_2_2; break;
    case 0xC7: s.channelMode = IAUDIO_3_2; break;
    case 0x1C3: s.channelMode = IAUDIO_2_3; break;
    case 0x1C7: s.channelMode = IAUDIO_3_3; break;
    case 0xF7: s.channelMode = IAUDIO_3_4; break;
    default: s.channelMode = -1; break;
  }
  s.lfeFlag = (p->i_channels_mask & 0x08) ? 1 : 0;
}

Aenc2_Handle Aenc2_create(Engine_Handle hEngine, const char* codecName, const AUDENC1_Params* params,
                          const AUDENC1_DynamicParams* dynParams) {
  if (!hEngine || !codecName || !params || !dynParams) {
    Dmai_err("[Aenc2] Cannot pass null for engine, codec name, params or dynamic params\n");
    return nullptr;
  }
  auto* hAe = static_cast<Aenc2_Object*>(calloc(1, sizeof(Aenc2_Object)));
  if (!hAe) {
    Dmai_err("[Aenc2] Failed to allocate space for Aenc1 Object\n");
    return nullptr;
  }
  // Starts from the default extended record and takes only bit rate, sample rate and sample width
  // from the caller. The channel mode is worked out from the record's own mask and channel count,
  // not from params.
  ITTIAM_EAACPLUSENC_Params ext = EAACPLUSENCODER_ITTIAM_PARAMS;
  // The size field tells the codec that the longer, extended record follows rather than the base
  // one.
  ext.s_iaudenc_params.size = sizeof(ITTIAM_EAACPLUSENC_Params);
  ext.s_iaudenc_params.bitRate = params->bitRate;
  ext.s_iaudenc_params.sampleRate = params->sampleRate;
  ext.s_iaudenc_params.inputBitsPerSample = params->inputBitsPerSample;
  ia_aaclc_enc_get_channel_mode(&ext);
  printf("Aenc2:bitrate=%d,samplerate=%d,inputbits=%d \n", ext.s_iaudenc_params.bitRate,
         ext.s_iaudenc_params.sampleRate, ext.s_iaudenc_params.inputBitsPerSample);

  hAe->hEncode = AUDENC1_create(hEngine, codecName, &ext.s_iaudenc_params);
  if (!hAe->hEncode) {
    Dmai_err("[Aenc2] Failed to open audio encode algorithm: %s\n", codecName);
    free(hAe);
    return nullptr;
  }
  AUDENC1_Status status;
  memset(&status, 0, sizeof status);
  status.size = IAUDENC1_STATUS_SIZE;
  // The buffer sizes are known only to the opened codec, so they are asked for here. If that
  // fails, the codec is deleted before the object that holds its handle is freed.
  XDAS_Int32 st = AUDENC1_control(hAe->hEncode, XDM_GETBUFINFO, dynParams, &status);
  if (st != AUDENC1_EOK) {
    Dmai_err("[Aenc2] XDM_GETBUFINFO failed, status=%d\n", st);
    AUDENC1_delete(hAe->hEncode);
    free(hAe);
    return nullptr;
  }
  // Every mode other than IAUDIO_1_0 counts as two channels.
  hAe->numChannels = dynParams->channelMode == IAUDIO_1_0 ? 1 : 2;
  hAe->minInBufSize = status.bufInfo.minInBufSize[0];
  hAe->minOutBufSize = status.bufInfo.minOutBufSize[0];
  // Whole bytes per sample: 16 bits give 2. Aenc2_process divides by this, so inputBitsPerSample
  // must be at least 8.
  hAe->bytesPerSample = dynParams->inputBitsPerSample / 8;
  return hAe;
}

Int Aenc2_process(Aenc2_Handle hAe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf) {
  assert(hAe && hInBuf && hOutBuf);
  assert(Buffer_getNumBytesUsed(hInBuf) > 0 && Buffer_getSize(hOutBuf) > 0);
  XDM1_BufDesc inBufs, outBufs;
  memset(&inBufs, 0, sizeof inBufs);
  memset(&outBufs, 0, sizeof outBufs);
  inBufs.numBufs = 1;
  inBufs.descs[0].buf = Buffer_getUserPtr(hInBuf);
  inBufs.descs[0].bufSize = Buffer_getSize(hInBuf);
  outBufs.numBufs = 1;
  outBufs.descs[0].buf = Buffer_getUserPtr(hOutBuf);
  outBufs.descs[0].bufSize = Buffer_getSize(hOutBuf);

  AUDENC1_InArgs inArgs;
  memset(&inArgs, 0, sizeof inArgs);
  inArgs.size = IAUDENC1_INARGS_SIZE;
  // The codec counts samples per channel: 4096 bytes of 16-bit stereo are 4096 / 2 / 2 = 1024.
  inArgs.numInSamples = Buffer_getNumBytesUsed(hInBuf) / hAe->bytesPerSample / hAe->numChannels;

  // The extended record is passed through its base part so that the codec can also return its own
  // error code, printed below on failure.
  ITTIAM_EAACPLUSENC_OutArgs outArgs;
  memset(&outArgs, 0, sizeof outArgs);
  outArgs.s_iaudenc_outArgs.size = sizeof(ITTIAM_EAACPLUSENC_OutArgs);

  XDAS_Int32 ret = AUDENC1_process(hAe->hEncode, &inBufs, &outBufs, &inArgs, &outArgs.s_iaudenc_outArgs);
  if (ret != AUDENC1_EOK) {
    Dmai_err("AUDENC1_process() failed with ret=%d, (ext err: 0x%x,err_code=0x%x)\n", ret,
             static_cast<unsigned>(outArgs.s_iaudenc_outArgs.extendedError),
             static_cast<unsigned>(outArgs.i_ittiam_err_code));
    return Dmai_EFAIL;
  }
  Buffer_setNumBytesUsed(hOutBuf, outArgs.s_iaudenc_outArgs.bytesGenerated);
  // The reverse conversion: 1024 samples consumed become 1024 * 2 * 2 = 4096 bytes, so the caller
  // can see how much input was taken.
  Buffer_setNumBytesUsed(hInBuf,
                         outArgs.s_iaudenc_outArgs.numInSamples * hAe->numChannels * hAe->bytesPerSample);
  return Dmai_EOK;
}

Int Aenc2_delete(Aenc2_Handle hAe) { return Aenc1_delete(hAe); }

AUDENC1_Handle Aenc2_getVisaHandle(Aenc2_Handle hAe) { return hAe ? hAe->hEncode : nullptr; }
Int32 Aenc2_getInBufSize(Aenc2_Handle hAe) { return hAe ? hAe->minInBufSize : 0; }
Int32 Aenc2_getOutBufSize(Aenc2_Handle hAe) { return hAe ? hAe->minOutBufSize : 0; }
