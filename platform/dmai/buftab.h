// Table of buffers of one size (DMAI BufTab), with free/used tracking by
// use mask: a buffer is free when its use mask is 0.
#pragma once
#include "platform/dmai/buffer.h"

BufTab_Handle BufTab_create(Int numBufs, Int32 size, const Buffer_Attrs* attrs);
Int BufTab_delete(BufTab_Handle h);
Buffer_Handle BufTab_getBuf(BufTab_Handle h, Int index);
Int BufTab_getNumBufs(BufTab_Handle h);
Int32 BufTab_getBufSize(BufTab_Handle h);
// A free buffer, marked used with the default use mask; nullptr when none.
Buffer_Handle BufTab_getFreeBuf(BufTab_Handle h);
void BufTab_freeBuf(Buffer_Handle h);
void BufTab_freeAll(BufTab_Handle h);
