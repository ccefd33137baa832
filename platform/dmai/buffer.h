// Contiguous buffers (DMAI Buffer and BufferGfx). On this machine a buffer
// is ordinary heap memory; its "physical" address is its user address.
#pragma once
#include "platform/dmai/dmai.h"

typedef enum { ColorSpace_NOTSET = -1, ColorSpace_YUV420PSEMI = 0, ColorSpace_YUV422PSEMI = 1,
               ColorSpace_UYVY = 2, ColorSpace_RGB888 = 3, ColorSpace_RGB565 = 4,
               ColorSpace_2BIT = 5, ColorSpace_YUV420P = 6, ColorSpace_YUV422P = 7,
               ColorSpace_YUV444P = 8, ColorSpace_GRAY = 9, ColorSpace_COUNT } ColorSpace_Type;

typedef enum { Buffer_Type_BASIC = 0, Buffer_Type_GRAPHICS = 1 } Buffer_Type;

struct Buffer_Attrs {
  Buffer_Type type;
  UInt16 useMask;
  Bool reference;  // wraps memory it does not own (user pointer set later)
};
extern const Buffer_Attrs Buffer_Attrs_DEFAULT;

struct BufferGfx_Dimensions {
  Int32 x, y;
  Int32 width, height;
  Int32 lineLength;
};

typedef enum { IVIDEO_NA_FRAME = -1, IVIDEO_I_FRAME = 0, IVIDEO_P_FRAME = 1, IVIDEO_B_FRAME = 2,
               IVIDEO_IDR_FRAME = 3 } BufferGfx_FrameType;

struct BufferGfx_Attrs {
  Buffer_Attrs bAttrs;
  ColorSpace_Type colorSpace;
  BufferGfx_Dimensions dim;
};
extern const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT;

typedef struct Buffer_Object* Buffer_Handle;
typedef struct BufTab_Object* BufTab_Handle;

// attrs may be a Buffer_Attrs or, for type GRAPHICS, the bAttrs of a BufferGfx_Attrs.
Buffer_Handle Buffer_create(Int32 size, const Buffer_Attrs* attrs);
Int Buffer_delete(Buffer_Handle h);
Int8* Buffer_getUserPtr(Buffer_Handle h);
Int32 Buffer_getPhysicalPtr(Buffer_Handle h);
Int32 Buffer_getSize(Buffer_Handle h);
Buffer_Type Buffer_getType(Buffer_Handle h);
Int32 Buffer_getNumBytesUsed(Buffer_Handle h);
void Buffer_setNumBytesUsed(Buffer_Handle h, Int32 n);
// For reference buffers: point at memory owned elsewhere.
Int Buffer_setUserPtr(Buffer_Handle h, Int8* ptr);
Int Buffer_setSize(Buffer_Handle h, Int32 size);
Int Buffer_getId(Buffer_Handle h);
BufTab_Handle Buffer_getBufTab(Buffer_Handle h);
UInt16 Buffer_getUseMask(Buffer_Handle h);
void Buffer_setUseMask(Buffer_Handle h, UInt16 mask);
void Buffer_freeUseMask(Buffer_Handle h, UInt16 mask);
void Buffer_resetUseMask(Buffer_Handle h);
Bool Buffer_isReference(Buffer_Handle h);
// The time the buffer's contents were captured, in microseconds on the
// monotonic clock (0 until one is set). It travels with the picture from
// buffer to buffer, so that every stage stamps its output with it.
void Buffer_setTimeStamp(Buffer_Handle h, int64_t us);
int64_t Buffer_getTimeStamp(Buffer_Handle h);

// Graphics buffers.
Int BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions* dim);
Int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions* dim);
// Back to the dimensions the buffer was created with.
Int BufferGfx_resetDimensions(Buffer_Handle h);
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h);
void BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs);
BufferGfx_FrameType BufferGfx_getFrameType(Buffer_Handle h);
void BufferGfx_setFrameType(Buffer_Handle h, BufferGfx_FrameType t);
// Copies the graphics attributes of an existing buffer.
Int BufferGfx_getBufferAttrs(Buffer_Handle h, BufferGfx_Attrs* attrs);
// Bytes per line for a width in a colour space (the luma line for planar kinds).
Int32 BufferGfx_calcLineLength(Int32 width, ColorSpace_Type cs);
