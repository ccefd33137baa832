/*
 * A gate made of one flag: threads calling Pause_test sleep while it is set, and Pause_off wakes
 * them all.
 */
#include "platform/dmai/pause.h"

#include <condition_variable>
#include <mutex>

const Pause_Attrs Pause_Attrs_DEFAULT = {0};

struct Pause_Object {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
};

Pause_Handle Pause_create(const Pause_Attrs*) { return new (std::nothrow) Pause_Object; }

void Pause_test(Pause_Handle h) {
  if (!h) return;
  std::unique_lock<std::mutex> lock(h->m);
  // The flag is tested again on each wake-up, so a gate closed again before the thread runs keeps
  // it waiting.
  h->cv.wait(lock, [h] { return !h->paused; });
}

void Pause_on(Pause_Handle h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(h->m);
  h->paused = true;
}

void Pause_off(Pause_Handle h) {
  if (!h) return;
  {
    std::lock_guard<std::mutex> lock(h->m);
    h->paused = false;
  }
  h->cv.notify_all();
}

Int Pause_delete(Pause_Handle h) {
  delete h;
  return Dmai_EOK;
}
