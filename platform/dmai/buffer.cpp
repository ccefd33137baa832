/*
 * Implements single buffers, basic or graphics, and tables of equally sized ones. Buffer_create
 * and BufTab_create both go through buffer_make, which allocates zeroed memory or, for a reference
 * buffer, leaves the pointer to be set later. A table gives its buffers an index and a back
 * pointer and hands them out by use mask. Masks change under the table's mutex, or under one
 * shared mutex for buffers outside a table; the other buffer fields have no lock, so callers must
 * order access to them.
 */
#include "platform/dmai/buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/dmai/buftab.h"

const Buffer_Attrs Buffer_Attrs_DEFAULT = {Buffer_Type_BASIC, 1, FALSE};
const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT = {{Buffer_Type_GRAPHICS, 1, FALSE},
                                                 ColorSpace_YUV420PSEMI, {0, 0, 0, 0, 0}};

struct Buffer_Object {
  Buffer_Type type = Buffer_Type_BASIC;
  Int8* user = nullptr;
  // Set when buffer_make allocated the memory; Buffer_delete frees user on this flag alone.
  bool owns = false;
  Int32 size = 0;
  Int32 used = 0;
  UInt16 defaultMask = 1;
  UInt16 mask = 0;
  Bool reference = FALSE;
  Int id = 0;
  // Owning table, or null for a lone buffer; it decides which mutex guards mask.
  BufTab_Handle tab = nullptr;
  // graphics
  ColorSpace_Type cs = ColorSpace_NOTSET;
  BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
  // Dimensions from creation, restored by BufferGfx_resetDimensions and reported by
  // BufferGfx_getBufferAttrs whatever dim holds by then.
  BufferGfx_Dimensions origDim = {0, 0, 0, 0, 0};
  BufferGfx_FrameType frameType = IVIDEO_NA_FRAME;
  int64_t timeStamp = 0;
};

struct BufTab_Object {
  std::mutex m;
  std::vector<Buffer_Handle> bufs;
  Int32 size = 0;
};

static Buffer_Handle buffer_make(Int32 size, const Buffer_Attrs* attrs) {
  if (size < 0) return nullptr;
  const Buffer_Attrs* a = attrs ? attrs : &Buffer_Attrs_DEFAULT;
  auto* b = new (std::nothrow) Buffer_Object;
  if (!b) return nullptr;
  b->type = a->type;
  b->reference = a->reference;
  // A requested mask of 0 becomes 1: BufTab_getFreeBuf stores this value to mark a buffer taken,
  // and 0 would leave it looking free.
  b->defaultMask = a->useMask ? a->useMask : 1;
  b->size = size;
  // A reference buffer, or one of size 0, starts with a null user pointer and owns nothing.
  if (!a->reference && size > 0) {
    // Aligned like the board's contiguous memory; zeroed so that unused
    // padding never carries stale data.
    void* p = nullptr;
    if (posix_memalign(&p, 64, static_cast<size_t>(size)) != 0) {
      delete b;
      return nullptr;
    }
    memset(p, 0, static_cast<size_t>(size));
    b->user = static_cast<Int8*>(p);
    b->owns = true;
  }
  if (a->type == Buffer_Type_GRAPHICS) {
    // The graphics attributes begin with the basic ones.
    const auto* g = reinterpret_cast<const BufferGfx_Attrs*>(a);
    b->cs = g->colorSpace;
    b->dim = b->origDim = g->dim;
  }
  return b;
}

Buffer_Handle Buffer_create(Int32 size, const Buffer_Attrs* attrs) { return buffer_make(size, attrs); }

Int Buffer_delete(Buffer_Handle h) {
  if (!h) return Dmai_EINVAL;
  if (h->owns) free(h->user);
  delete h;
  return Dmai_EOK;
}

Int8* Buffer_getUserPtr(Buffer_Handle h) { return h ? h->user : nullptr; }
Int32 Buffer_getPhysicalPtr(Buffer_Handle h) {
  return h ? static_cast<Int32>(reinterpret_cast<uintptr_t>(h->user)) : 0;
}
Int32 Buffer_getSize(Buffer_Handle h) { return h ? h->size : 0; }
Buffer_Type Buffer_getType(Buffer_Handle h) { return h ? h->type : Buffer_Type_BASIC; }
Int32 Buffer_getNumBytesUsed(Buffer_Handle h) { return h ? h->used : 0; }
void Buffer_setNumBytesUsed(Buffer_Handle h, Int32 n) {
  if (h) h->used = n;
}
Int Buffer_setUserPtr(Buffer_Handle h, Int8* ptr) {
  // Refused for buffers that are not references: replacing their pointer would leak the allocation
  // and make Buffer_delete free someone else's memory.
  if (!h || !h->reference) return Dmai_EINVAL;
  h->user = ptr;
  return Dmai_EOK;
}
Int Buffer_setSize(Buffer_Handle h, Int32 size) {
  if (!h || !h->reference || size < 0) return Dmai_EINVAL;
  h->size = size;
  return Dmai_EOK;
}
Int Buffer_getId(Buffer_Handle h) { return h ? h->id : -1; }
BufTab_Handle Buffer_getBufTab(Buffer_Handle h) { return h ? h->tab : nullptr; }
Bool Buffer_isReference(Buffer_Handle h) { return h ? h->reference : FALSE; }

// Buffers of a table share its lock, so that a mask change cannot slip between the test and the
// marking in BufTab_getFreeBuf.
static std::mutex& mask_mutex(Buffer_Handle h) {
  static std::mutex lone;
  return h->tab ? h->tab->m : lone;
}
UInt16 Buffer_getUseMask(Buffer_Handle h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> l(mask_mutex(h));
  return h->mask;
}
void Buffer_setUseMask(Buffer_Handle h, UInt16 mask) {
  if (!h) return;
  std::lock_guard<std::mutex> l(mask_mutex(h));
  h->mask = mask;
}
void Buffer_freeUseMask(Buffer_Handle h, UInt16 mask) {
  if (!h) return;
  std::lock_guard<std::mutex> l(mask_mutex(h));
  // Clears only the given bits, so a buffer with several users becomes free when the last bit
  // goes: mask 3 less 1 leaves 2, and less 2 leaves 0.
  h->mask = static_cast<UInt16>(h->mask & ~mask);
}
void Buffer_resetUseMask(Buffer_Handle h) {
  if (!h) return;
  std::lock_guard<std::mutex> l(mask_mutex(h));
  h->mask = h->defaultMask;
}

Int BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions* dim) {
  if (!h || !dim || h->type != Buffer_Type_GRAPHICS) return Dmai_EINVAL;
  *dim = h->dim;
  return Dmai_EOK;
}
Int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions* dim) {
  if (!h || !dim || h->type != Buffer_Type_GRAPHICS) return Dmai_EINVAL;
  h->dim = *dim;
  return Dmai_EOK;
}
Int BufferGfx_resetDimensions(Buffer_Handle h) {
  if (!h || h->type != Buffer_Type_GRAPHICS) return Dmai_EINVAL;
  h->dim = h->origDim;
  return Dmai_EOK;
}
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h) { return h ? h->cs : ColorSpace_NOTSET; }
void BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs) {
  if (h) h->cs = cs;
}
void Buffer_setTimeStamp(Buffer_Handle h, int64_t us) {
  if (h) h->timeStamp = us;
}
int64_t Buffer_getTimeStamp(Buffer_Handle h) { return h ? h->timeStamp : 0; }

BufferGfx_FrameType BufferGfx_getFrameType(Buffer_Handle h) { return h ? h->frameType : IVIDEO_NA_FRAME; }
void BufferGfx_setFrameType(Buffer_Handle h, BufferGfx_FrameType t) {
  if (h) h->frameType = t;
}
Int BufferGfx_getBufferAttrs(Buffer_Handle h, BufferGfx_Attrs* attrs) {
  if (!h || !attrs) return Dmai_EINVAL;
  attrs->bAttrs.type = h->type;
  // Reports the default mask rather than the current one, and below the creation-time dimensions,
  // so the result describes how to create a similar buffer.
  attrs->bAttrs.useMask = h->defaultMask;
  attrs->bAttrs.reference = h->reference;
  attrs->colorSpace = h->cs;
  attrs->dim = h->origDim;
  return Dmai_EOK;
}

// Packed formats count all bytes of a pixel, so 720 pixels of UYVY take 1440 bytes, while 2BIT
// puts four pixels in a byte and takes 180. Other values, ColorSpace_NOTSET included, give -1,
// which a caller must check before using it as a size.
Int32 BufferGfx_calcLineLength(Int32 width, ColorSpace_Type cs) {
  switch (cs) {
    case ColorSpace_UYVY:
    case ColorSpace_RGB565: return width * 2;
    case ColorSpace_RGB888: return width * 3;
    case ColorSpace_2BIT: return width / 4;
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI:
    case ColorSpace_YUV420P:
    case ColorSpace_YUV422P:
    case ColorSpace_YUV444P:
    case ColorSpace_GRAY: return width;
    default: return -1;
  }
}

BufTab_Handle BufTab_create(Int numBufs, Int32 size, const Buffer_Attrs* attrs) {
  if (numBufs <= 0 || size <= 0) return nullptr;
  auto* t = new (std::nothrow) BufTab_Object;
  if (!t) return nullptr;
  t->size = size;
  for (Int i = 0; i < numBufs; i++) {
    Buffer_Handle b = buffer_make(size, attrs);
    if (!b) {
      // The buffers made so far are already in the table, so deleting it releases them too.
      BufTab_delete(t);
      return nullptr;
    }
    b->id = i;
    b->tab = t;
    t->bufs.push_back(b);
  }
  return t;
}

// Handles obtained from the table die with it. No lock is taken, so other threads must have
// stopped using the table and its buffers.
Int BufTab_delete(BufTab_Handle h) {
  if (!h) return Dmai_EINVAL;
  for (Buffer_Handle b : h->bufs) Buffer_delete(b);
  delete h;
  return Dmai_EOK;
}

Buffer_Handle BufTab_getBuf(BufTab_Handle h, Int index) {
  if (!h || index < 0 || index >= static_cast<Int>(h->bufs.size())) return nullptr;
  return h->bufs[static_cast<size_t>(index)];
}
Int BufTab_getNumBufs(BufTab_Handle h) { return h ? static_cast<Int>(h->bufs.size()) : 0; }
Int32 BufTab_getBufSize(BufTab_Handle h) { return h ? h->size : 0; }

Buffer_Handle BufTab_getFreeBuf(BufTab_Handle h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> l(h->m);
  // Takes the lowest free index; testing and marking under one lock keeps two threads from getting
  // the same buffer.
  for (Buffer_Handle b : h->bufs) {
    if (b->mask == 0) {
      b->mask = b->defaultMask;
      return b;
    }
  }
  return nullptr;
}

void BufTab_freeBuf(Buffer_Handle b) {
  if (!b) return;
  std::lock_guard<std::mutex> l(mask_mutex(b));
  // Drops every user's bit at once, unlike Buffer_freeUseMask.
  b->mask = 0;
}

void BufTab_freeAll(BufTab_Handle h) {
  if (!h) return;
  std::lock_guard<std::mutex> l(h->m);
  for (Buffer_Handle b : h->bufs) b->mask = 0;
}
