// The DM365 image pipe behind the capture port: the previewer and the
// resizer in continuous mode, chained to the capture device so that it hands
// out finished 4:2:0 semi-planar pictures of the size it asked for; the
// resizer's second output; and a one-shot (memory to memory) resize.
#pragma once
#include "platform/dmai/buffer.h"

typedef enum { Resize_WindowType_HANN = 0, Resize_WindowType_TRIANGULAR = 1 } Resize_WindowType;
typedef enum { Resize_FilterType_BILINEAR = 0, Resize_FilterType_BICUBIC = 1 } Resize_FilterType;

struct Resize_Attrs {
  Resize_WindowType hWindowType;
  Resize_WindowType vWindowType;
  Resize_FilterType hFilterType;
  Resize_FilterType vFilterType;
  Int rszRate;
};
extern const Resize_Attrs Resize_Attrs_DEFAULT;

typedef struct Resize_Object* Resize_Handle;

// Continuous chain. The configuration calls return the open descriptor (> 0),
// 0 when the device cannot be opened, -1 on a later failure (the device is
// closed again). The delete calls ignore 0 (and negative descriptors) and
// return 0, or -3 when closing fails.
int Resizer_continuous_config(void);
int Previewer_continuous_config(void);
int Resizer_continuous_delete(int fd);
int Previewer_continuous_delete(int fd);
// Enables the resizer's second output (4:2:0 semi-planar, width x height).
int Resizer_B_config(int rsz_fd, int width, int height);

// The driver's pixel format for a colour space; -1 when it has none.
int pixFormatConversion(ColorSpace_Type cs);

// One-shot resize.
Resize_Handle Resize_create(const Resize_Attrs* attrs);
Int Resize_config(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf);
Int Resize_execute(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf);
Int Resize_420SP(Resize_Handle hResize, Buffer_Handle hSrcBuf, Buffer_Handle hDstBuf);
Int Resize_delete(Resize_Handle hResize);
