// Pointer queue between threads (DMAI Fifo): unbounded, blocking get.
// After Fifo_flush every get returns Dmai_EFLUSH at once, so that a thread
// blocked on the queue wakes up and ends.
#pragma once
#include "platform/dmai/dmai.h"

struct Fifo_Attrs { Int dummy; };
extern const Fifo_Attrs Fifo_Attrs_DEFAULT;
typedef struct Fifo_Object* Fifo_Handle;

Fifo_Handle Fifo_create(const Fifo_Attrs* attrs);
// Dmai_EOK with *ptrPtr set, or Dmai_EFLUSH when the queue was flushed.
Int Fifo_get(Fifo_Handle h, Ptr* ptrPtr);
// As Fifo_get but gives up after timeout_ms with Dmai_EBUSY.
Int Fifo_getTimeout(Fifo_Handle h, Ptr* ptrPtr, int timeout_ms);
Int Fifo_put(Fifo_Handle h, Ptr ptr);
Int Fifo_flush(Fifo_Handle h);
Int Fifo_getNumEntries(Fifo_Handle h);
Int Fifo_delete(Fifo_Handle h);
