// The capture device (/dev/video0 and the video receiver behind it): the
// tables that turn capture standards into the driver's standard numbers,
// input and standard selection and detection, streaming into the caller's
// buffers through the continuous image pipe, buffer exchange, and the
// driver's private controls (receiver registers, luminance, capture window,
// custom timing). Results: 0 success, -1 driver failure, -3 failed close,
// -4 no captured buffer, -5 invalid argument.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/regsvc_records.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "platform/board/capture_if.h"
#include "platform/dmai/buftab.h"

typedef enum {
  Capture_Input_SVIDEO = 0,
  Capture_Input_COMPOSITE = 1,
  Capture_Input_COMPONENT = 2,
  Capture_Input_COUNT
} Capture_Input;

// Names of the inputs among the driver's inputs, indexed by Capture_Input.
extern const char* const captureInputString[Capture_Input_COUNT];

struct Capture_Attrs {
  Int numBufs;
  Capture_Input videoInput;
  Int32 cropWidth;
  Int32 cropHeight;
  Int32 cropX;
  Int32 cropY;
  const char* captureDevice;
  Bool smoothPad;
  VideoStd_Type videoStd;
  Int decoderIdx;
  ColorSpace_Type colorSpace;
  BufferGfx_Dimensions* captureDimension;  // optional capture size
};
extern const Capture_Attrs Capture_Attrs_DM365_DEFAULT;
extern const Capture_Attrs Capture_Attrs_DM6446_DM355_DEFAULT;
extern const Capture_Attrs Capture_Attrs_DM6467_DEFAULT;

// Largest picture the capture port delivers.
enum { Capture_MAX_WIDTH = 1920, Capture_MAX_HEIGHT = 1200 };

// 1: creation configures the continuous previewer and resizer chain.
extern uint16_t captureChainMode;

// Driver standard numbers indexed by VideoStd_Type (0: none in this family).
// `stds` is the active table; the others are copied over it for the board.
extern uint64_t stds[VideoStd_COUNT];
extern const uint64_t hdmi_stds[VideoStd_COUNT];
extern const uint64_t sdi_stds[VideoStd_COUNT];

struct _VideoBufDesc {
  v4l2_buffer v4l2buf;
  Buffer_Handle hBuf;  // the buffer now queued in (or lent out of) this slot
  Int used;            // 1 while the caller holds this slot's picture
};

struct Capture_Object {
  int fd;  // -1 when not open
  Int16 userAlloc;
  Int16 started;
  Int32 topOffset;
  BufTab_Handle hBufTab;
  VideoStd_Type videoStd;
  std::vector<_VideoBufDesc> bufDescs;
  int resizerFd;    // -1 when none
  int previewerFd;  // -1 when none
};
typedef Capture_Object* Capture_Handle;

// Board tables: with a non-zero type copy the table over `stds` (0), else -1.
Int Capture_setasHDMI(Int type);
Int Capture_setasSDI(Int type);

Capture_Handle Capture_create(BufTab_Handle hBufTab, Capture_Attrs* attrs);
Capture_Handle CaptureRsz_create(BufTab_Handle hBufTab, Capture_Attrs* attrs, Int32 resizeWidth, Int32 resizeHeight);
Int Capture_delete(Capture_Handle hCapture);

Int Capture_detectVideoStd(Capture_Handle hCapture, VideoStd_Type* videoStdPtr, Capture_Attrs* attrs);
Int Capture_getQueryedVideoStd(Capture_Handle hCapture, VideoStd_Type* videoStdPtr);
VideoStd_Type Capture_getVideoStd(Capture_Handle hCapture);
BufTab_Handle Capture_getBufTab(Capture_Handle hCapture);

Int Capture_get(Capture_Handle hCapture, Buffer_Handle* hBufPtr);
Int Capture_put(Capture_Handle hCapture, Buffer_Handle hBuf);
Int Capture_ctl(Capture_Handle hCapture, unsigned long type, void* arg);

Int Capture_setLum(Capture_Handle hCapture, Int lum);
Int Capture_getReg(Capture_Handle hCapture, Int reg, Int* val);
Int Capture_setReg(Capture_Handle hCapture, Int reg, Int val);
Int Capture_geti2cReg(Capture_Handle hCapture, Int addr, Int reg, Int* val);
Int Capture_seti2cReg(Capture_Handle hCapture, Int addr, Int reg, Int val);
Int Capture_getspiReg(Capture_Handle hCapture, Int addr, Int* val);
Int Capture_setspiReg(Capture_Handle hCapture, Int addr, Int val);

Int Capture_getVideoWindows(Capture_Handle hCapture, capture_video_windows* videoWin);
Int Capture_setVideoWindows(Capture_Handle hCapture, capture_video_windows* videoWin);
Int Capture_setCustomerVideoStd(Capture_Handle hCapture, capture_customer_param* cparam);
Int Capture_getCustomerVideoStd(Capture_Handle hCapture, capture_customer_param* cparam);
