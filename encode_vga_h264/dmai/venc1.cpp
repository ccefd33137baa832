/*
 * Wraps one VIDENC1 codec instance. Creation opens the codec, applies the dynamic parameters and
 * reads the codec's buffer needs, undoing the earlier steps when one fails. The two encoding entry
 * points only work out where the picture lies in the input buffer; a shared routine then checks
 * that position, fills the codec's descriptors, runs it and stores the results. The object carries
 * state from one encode to the next, such as the reconstruction descriptors and the input buffer
 * the codec let go. Nothing here takes a lock, so the caller has to keep calls on one handle in
 * order.
 */
#include "encode_vga_h264/dmai/venc1.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/dmai/buftab.h"

struct Venc1_Object {
  VIDENC1_Handle hEncode;
  // Replaced by each successful encode; a failed one leaves the previous descriptors in place.
  IVIDEO1_BufDesc reconBufs;
  Int32 minNumInBufs;
  Int32 minInBufSize[XDM_MAX_IO_BUFFERS];
  Int32 minNumOutBufs;
  Int32 minOutBufSize[XDM_MAX_IO_BUFFERS];
  // Borrowed from the caller and not freed on delete. While it is null, released input buffers are
  // not tracked.
  BufTab_Handle hInBufTab;
  // Holds one buffer at most: the next successful encode overwrites it even if nobody has fetched
  // it.
  Buffer_Handle hFreeBuf;
  VIDENC1_DynamicParams dynParams;
};

// The initialisers are positional, so their order must follow the fields of VIDENC1_Params. The
// maxima are the limits the codec is created for; larger pictures need a changed copy.
const VIDENC1_Params Venc1_Params_DEFAULT = {
    sizeof(VIDENC1_Params),  // size
    XDM_DEFAULT,             // encodingPreset
    IVIDEO_LOW_DELAY,        // rateControlPreset
    720,                     // maxHeight
    1280,                    // maxWidth
    30000,                   // maxFrameRate
    6000000,                 // maxBitRate
    XDM_BYTE,                // dataEndianness
    0,                       // maxInterFrameInterval
    XDM_YUV_420P,            // inputChromaFormat
    IVIDEO_PROGRESSIVE,      // inputContentType
    XDM_CHROMA_NA,           // reconChromaFormat
};

const VIDENC1_DynamicParams Venc1_DynamicParams_DEFAULT = {
    sizeof(VIDENC1_DynamicParams),  // size
    720,                            // inputHeight
    1280,                           // inputWidth
    30000,                          // refFrameRate
    30000,                          // targetFrameRate
    6000000,                        // targetBitRate
    30,                             // intraFrameInterval
    XDM_ENCODE_AU,                  // generateHeader
    0,                              // captureWidth
    IVIDEO1_NA_FRAME,               // forceFrame
    1,                              // interFrameInterval
    0,                              // mbDataFlag
};

namespace {

// Status record for control calls: no data buffer.
VIDENC1_Status control_status() {
  VIDENC1_Status s;
  memset(&s, 0, sizeof(s));
  // The codec tells a base record from an extended one by the size field, so it must be set before
  // a control call.
  s.size = sizeof(VIDENC1_Status);
  return s;
}

// Bits of the first plane per pixel, or -1 for an unknown colour space.
int bits_per_pixel(ColorSpace_Type cs) {
  // Used only to turn a horizontal position into bytes. Semi-planar and planar formats count 8
  // because only the first plane matters for that.
  switch (cs) {
    case ColorSpace_UYVY:
    case ColorSpace_RGB565: return 16;
    case ColorSpace_RGB888: return 24;
    case ColorSpace_2BIT: return 2;
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI:
    case ColorSpace_YUV420P:
    case ColorSpace_YUV422P:
    case ColorSpace_YUV444P:
    case ColorSpace_GRAY: return 8;
    default: return -1;
  }
}

bool buffers_usable(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf) {
  // The null checks come first so that no buffer call gets a null handle. The graphics type is
  // required because the callers go on to ask for dimensions and colour space.
  return hVe && hInBuf && hOutBuf && Buffer_getUserPtr(hInBuf) && Buffer_getUserPtr(hOutBuf) &&
         Buffer_getSize(hInBuf) > 0 && Buffer_getSize(hOutBuf) > 0 &&
         Buffer_getType(hInBuf) == Buffer_Type_GRAPHICS;
}

Int invalid(const char* what) {
  Dmai_err("[Venc1] Invalid %s\n", what);
  return Dmai_EINVAL;
}

// Encodes the width x height picture that starts `start` bytes into the
// input buffer, lines `pitch` bytes apart, chroma plane right behind the
// luma plane. The whole picture must lie inside the buffer.
Int encode(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, int64_t start, int64_t width,
           int64_t height, int64_t pitch) {
  // Sizes and positions are 64-bit: a product of two 32-bit dimensions could overflow before it is
  // compared with the buffer size.
  const int64_t inSize = Buffer_getSize(hInBuf);
  if (BufferGfx_getColorSpace(hInBuf) != ColorSpace_YUV420PSEMI) {
    Dmai_err("[Venc1] Unsupported color format of input buffer\n");
    return Dmai_EINVAL;
  }
  if (width <= 0 || height <= 0 || pitch < width) return invalid("picture dimensions");
  // The chroma plane has half the lines at the full pitch. For 1280x720 at pitch 1280 and start 0,
  // chroma begins at 921600 and the picture ends at 1382400, which the buffer must at least hold.
  const int64_t chroma = start + pitch * height;
  if (start < 0 || start >= inSize || chroma + pitch * (height / 2) > inSize)
    return invalid("picture position: outside the input buffer");

  Int8* in = Buffer_getUserPtr(hInBuf);
  IVIDEO1_BufDescIn inBufDesc;
  memset(&inBufDesc, 0, sizeof(inBufDesc));
  inBufDesc.numBufs = 2;
  inBufDesc.frameWidth = static_cast<XDAS_Int32>(width);
  inBufDesc.frameHeight = static_cast<XDAS_Int32>(height);
  inBufDesc.framePitch = static_cast<XDAS_Int32>(pitch);
  // Plane sizes are what the buffer holds, so that the codec can check
  // every line it reads against them.
  inBufDesc.bufDesc[0].buf = in + start;
  inBufDesc.bufDesc[0].bufSize = static_cast<XDAS_Int32>(chroma - start);
  inBufDesc.bufDesc[1].buf = in + chroma;
  inBufDesc.bufDesc[1].bufSize = static_cast<XDAS_Int32>(inSize - chroma);

  // The descriptor stores the addresses of these two locals, so they must stay in scope until the
  // codec call returns.
  XDAS_Int8* outPtr = Buffer_getUserPtr(hOutBuf);
  XDAS_Int32 outSize = Buffer_getSize(hOutBuf);
  XDM_BufDesc outBufDesc;
  outBufDesc.numBufs = 1;
  outBufDesc.bufs = &outPtr;
  outBufDesc.bufSizes = &outSize;

  VIDENC1_InArgs inArgs;
  inArgs.size = sizeof(VIDENC1_InArgs);
  // XDM keeps 0 for "no buffer", so ids are shifted by one: buffer 0 goes in as 1. The release
  // code below takes the one off again.
  inArgs.inputID = Buffer_getId(hInBuf) + 1;
  inArgs.topFieldFirstFlag = 1;
  VIDENC1_OutArgs outArgs;
  memset(&outArgs, 0, sizeof(outArgs));
  outArgs.size = sizeof(VIDENC1_OutArgs);

  XDAS_Int32 status = VIDENC1_process(hVe->hEncode, &inBufDesc, &outBufDesc, &inArgs, &outArgs);
  Dmai_dbg("[Venc1] VIDENC1_process() ret %d inId %d outID %d generated %d bytes\n", status,
           Buffer_getId(hInBuf), outArgs.outputID, outArgs.bytesGenerated);
  // Leaving here keeps the object's results, the frame type and the used byte count as they were
  // before the call.
  if (status != IALG_EOK) {
    Dmai_err("[Venc1] VIDENC1_process() failed with error (%d ext: 0x%x)\n", status,
             static_cast<unsigned>(outArgs.extendedError));
    return Dmai_EFAIL;
  }

  if (hVe->hInBufTab) {
    // Cleared first, so that a buffer released by an earlier encode is not handed out a second
    // time.
    hVe->hFreeBuf = nullptr;
    if (outArgs.bytesGenerated > 0) {
      // An outputID of 3 means table entry 2. An outputID of 0 gives -1, which fails the range
      // check and is logged instead of indexing the table.
      Int index = outArgs.outputID - 1;
      if (index >= 0 && index < BufTab_getNumBufs(hVe->hInBufTab))
        hVe->hFreeBuf = BufTab_getBuf(hVe->hInBufTab, index);
      else
        Dmai_err("[Venc1] Invalid outputID %d from the codec\n", outArgs.outputID);
    }
  }
  hVe->reconBufs = outArgs.reconBufs;
  BufferGfx_setFrameType(hInBuf, static_cast<BufferGfx_FrameType>(outArgs.encodedFrameType));
  // A call that generated no bytes still succeeds, so callers must look at the used count, which
  // is then 0.
  Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
  return Dmai_EOK;
}

}  // namespace

Venc1_Handle Venc1_create(Engine_Handle hEngine, const Char* codecName, VIDENC1_Params* params,
                          VIDENC1_DynamicParams* dynParams) {
  if (!hEngine || !codecName || !params || !dynParams) {
    Dmai_err("[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n");
    return nullptr;
  }
  // Zeroed memory means no buffer table, no free buffer and null reconstruction descriptors until
  // they are set.
  auto* hVe = static_cast<Venc1_Object*>(calloc(1, sizeof(Venc1_Object)));
  if (!hVe) {
    Dmai_err("[Venc1] Failed to allocate space for Venc1 Object\n");
    return nullptr;
  }
  Dmai_dbg("[Venc1] Creating encoder %s for max %dx%d bitrate %d ratectrl %d\n", codecName,
           params->maxWidth, params->maxHeight, params->maxBitRate, params->rateControlPreset);
  VIDENC1_Handle hEncode = VIDENC1_create(hEngine, codecName, params);
  if (!hEncode) {
    Dmai_err("[Venc1] Failed to open video encode algorithm: %s (0x%x)\n", codecName,
             static_cast<unsigned>(Engine_getLastError(hEngine)));
    free(hVe);
    return nullptr;
  }
  Dmai_dbg("[Venc1] Setting dynParams size %dx%d bitrate %d\n", dynParams->inputWidth,
           dynParams->inputHeight, dynParams->targetBitRate);
  VIDENC1_Status encStatus = control_status();
  // The caller's record is passed on as it is, so an extended one reaches the codec whole.
  XDAS_Int32 status = VIDENC1_control(hEncode, XDM_SETPARAMS, dynParams, &encStatus);
  if (status != VIDENC1_EOK) {
    Dmai_err("[Venc1] XDM_SETPARAMS failed, status=%d\n", status);
    VIDENC1_delete(hEncode);
    free(hVe);
    return nullptr;
  }
  Dmai_dbg("[Venc1] Made XDM_SETPARAMS control call\n");
  // Only the standard part is kept, and its size says so: the flush hands
  // this copy to the codec.
  hVe->dynParams = *dynParams;
  hVe->dynParams.size = sizeof(VIDENC1_DynamicParams);

  // Asked after XDM_SETPARAMS, so that the sizes belong to the parameters just applied.
  status = VIDENC1_control(hEncode, XDM_GETBUFINFO, dynParams, &encStatus);
  if (status != VIDENC1_EOK) {
    Dmai_err("[Venc1] XDM_GETBUFINFO control failed\n");
    VIDENC1_delete(hEncode);
    free(hVe);
    return nullptr;
  }
  memcpy(hVe->minInBufSize, encStatus.bufInfo.minInBufSize, sizeof(hVe->minInBufSize));
  hVe->minNumInBufs = encStatus.bufInfo.minNumInBufs;
  memcpy(hVe->minOutBufSize, encStatus.bufInfo.minOutBufSize, sizeof(hVe->minOutBufSize));
  hVe->minNumOutBufs = encStatus.bufInfo.minNumOutBufs;
  hVe->hEncode = hEncode;
  return hVe;
}

Int Venc1_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf) {
  if (!buffers_usable(hVe, hInBuf, hOutBuf)) return invalid("handle or buffer for encoding");
  BufferGfx_Dimensions dim;
  BufferGfx_getDimensions(hInBuf, &dim);
  const int bpp = bits_per_pixel(BufferGfx_getColorSpace(hInBuf));
  if (dim.x < 0 || dim.y < 0 || dim.lineLength <= 0) return invalid("input dimensions");
  // With x 16, y 8 and a line length of 1280 the picture starts at 8 * 1280 + 16 = 10256. An
  // unknown colour space counts 0 bytes per pixel here and is refused by encode().
  const int64_t offset =
      static_cast<int64_t>(dim.y) * dim.lineLength + static_cast<int64_t>(dim.x) * (bpp > 0 ? bpp / 8 : 0);
  if (offset >= Buffer_getSize(hInBuf)) return invalid("picture position: outside the input buffer");
  return encode(hVe, hInBuf, hOutBuf, offset, dim.width, dim.height, dim.lineLength);
}

Int Venc2_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, Int resizeWidth,
                  Int resizeHeight) {
  if (!buffers_usable(hVe, hInBuf, hOutBuf)) return invalid("handle or buffer for encoding");
  BufferGfx_Dimensions dim;
  BufferGfx_getDimensions(hInBuf, &dim);
  if (dim.width <= 0 || dim.height <= 0) return invalid("input dimensions");
  // Skips the full 4:2:0 picture: 1024x768 gives 1179648 bytes. The second picture is packed, so
  // its width also serves as its pitch.
  const int64_t offset = static_cast<int64_t>(dim.width) * dim.height * 3 / 2;
  return encode(hVe, hInBuf, hOutBuf, offset, resizeWidth, resizeHeight, resizeWidth);
}

// The input must hold at least 1179648 + 720000 = 1899648 bytes and the output 720000. The encoder
// handle is checked but takes no part in the copy.
Int Venc3_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf) {
  // An 800x600 4:2:0 semi-planar picture stored behind a 1024x768 one.
  const Int32 offset = 1024 * 768 * 3 / 2, bytes = 800 * 600 * 3 / 2;
  if (!hVe || !hInBuf || !hOutBuf || !Buffer_getUserPtr(hInBuf) || !Buffer_getUserPtr(hOutBuf) ||
      Buffer_getSize(hInBuf) < offset + bytes || Buffer_getSize(hOutBuf) < bytes)
    return invalid("buffer for the stored picture copy");
  memcpy(Buffer_getUserPtr(hOutBuf), Buffer_getUserPtr(hInBuf) + offset, bytes);
  return Dmai_EOK;
}

Int Venc1_dyncontrol(Venc1_Handle hVe, VIDENC1_DynamicParams* dynParams) {
  if (!hVe || !dynParams) return invalid("handle or dynamic params");
  VIDENC1_Status encStatus = control_status();
  if (VIDENC1_control(hVe->hEncode, XDM_SETPARAMS, dynParams, &encStatus) != VIDENC1_EOK) {
    Dmai_err("[Venc1] XDM_SETPARAMS control failed!!!\n");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

// Makes only the control call; no output is collected here.
Int Venc1_flush(Venc1_Handle hVe) {
  if (!hVe) return invalid("handle");
  VIDENC1_Status encStatus = control_status();
  if (VIDENC1_control(hVe->hEncode, XDM_FLUSH, &hVe->dynParams, &encStatus) != VIDENC1_EOK) {
    Dmai_err("[Venc1] XDM_FLUSH control failed\n");
    return Dmai_EFAIL;
  }
  return Dmai_EOK;
}

// Null is accepted. The codec instance goes before the object that holds its handle; the engine
// and the buffer table stay with the caller.
Int Venc1_delete(Venc1_Handle hVe) {
  if (hVe) {
    if (hVe->hEncode) VIDENC1_delete(hVe->hEncode);
    free(hVe);
  }
  return Dmai_EOK;
}

Int32 Venc1_getInBufSize(Venc1_Handle hVe) {
  if (!hVe) return 0;
  Int32 total = 0;
  // The count comes from the codec, so the loop is also bounded by the size of the array.
  for (Int32 i = 0; i < hVe->minNumInBufs && i < XDM_MAX_IO_BUFFERS; i++) total += hVe->minInBufSize[i];
  return total;
}

// Only the first size counts, because encode() gives the codec exactly one output buffer.
Int32 Venc1_getOutBufSize(Venc1_Handle hVe) { return hVe ? hVe->minOutBufSize[0] : 0; }
VIDENC1_Handle Venc1_getVisaHandle(Venc1_Handle hVe) { return hVe ? hVe->hEncode : nullptr; }
// Points into the object: valid until Venc1_delete, with contents that change at the next
// successful encode.
IVIDEO1_BufDesc* Venc1_getReconBufs(Venc1_Handle hVe) { return hVe ? &hVe->reconBufs : nullptr; }

void Venc1_setBufTab(Venc1_Handle hVe, BufTab_Handle hBufTab) {
  if (hVe) hVe->hInBufTab = hBufTab;
}
BufTab_Handle Venc1_getBufTab(Venc1_Handle hVe) { return hVe ? hVe->hInBufTab : nullptr; }

Buffer_Handle Venc1_getFreeBuf(Venc1_Handle hVe) {
  if (!hVe) return nullptr;
  Buffer_Handle b = hVe->hFreeBuf;
  // A second read without an encode in between returns null, so one buffer cannot be given back
  // twice.
  hVe->hFreeBuf = nullptr;
  return b;
}
