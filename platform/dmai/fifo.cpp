/*
 * A mutex-guarded queue of raw pointers whose readers sleep on a condition variable until an entry
 * arrives or the queue is flushed. Nothing here clears the flush flag, so a flushed queue stays
 * flushed until it is deleted. Entries still queued at deletion are not freed; they remain their
 * owner's concern.
 */
#include "platform/dmai/fifo.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

const Fifo_Attrs Fifo_Attrs_DEFAULT = {0};

struct Fifo_Object {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Ptr> q;
  bool flushed = false;
};

Fifo_Handle Fifo_create(const Fifo_Attrs*) { return new (std::nothrow) Fifo_Object; }

Int Fifo_get(Fifo_Handle h, Ptr* ptrPtr) { return Fifo_getTimeout(h, ptrPtr, -1); }

Int Fifo_getTimeout(Fifo_Handle h, Ptr* ptrPtr, int timeout_ms) {
  if (!h || !ptrPtr) return Dmai_EINVAL;
  std::unique_lock<std::mutex> lock(h->m);
  auto ready = [h] { return h->flushed || !h->q.empty(); };
  // A negative timeout waits without limit, which is how Fifo_get calls this.
  if (timeout_ms < 0) {
    h->cv.wait(lock, ready);
  } else if (!h->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return Dmai_EBUSY;
  }
  // Flushing wins over waiting entries: with three still queued, a get returns Dmai_EFLUSH and
  // leaves them there.
  if (h->flushed) return Dmai_EFLUSH;
  *ptrPtr = h->q.front();
  h->q.pop_front();
  return Dmai_EOK;
}

Int Fifo_put(Fifo_Handle h, Ptr ptr) {
  if (!h) return Dmai_EINVAL;
  {
    std::lock_guard<std::mutex> lock(h->m);
    h->q.push_back(ptr);
  }
  h->cv.notify_one();
  return Dmai_EOK;
}

Int Fifo_flush(Fifo_Handle h) {
  if (!h) return Dmai_EINVAL;
  {
    std::lock_guard<std::mutex> lock(h->m);
    h->flushed = true;
  }
  h->cv.notify_all();
  return Dmai_EOK;
}

Int Fifo_getNumEntries(Fifo_Handle h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->m);
  return static_cast<Int>(h->q.size());
}

Int Fifo_delete(Fifo_Handle h) {
  delete h;
  return Dmai_EOK;
}
