/*
 * A reusable barrier: each meet counts down, and the last party to arrive refills the count,
 * starts a new round and wakes the others. Forcing it opens the barrier until a reset.
 */
#include "platform/dmai/rendezvous.h"

#include <condition_variable>
#include <mutex>

const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT = {0};

struct Rendezvous_Object {
  std::mutex m;
  std::condition_variable cv;
  Int orig = 0;
  Int count = 0;   // parties still to arrive in this round
  long round = 0;  // completed rounds
  bool forced = false;
};

Rendezvous_Handle Rendezvous_create(Int count, const Rendezvous_Attrs*) {
  if (count <= 0) return nullptr;
  auto* h = new (std::nothrow) Rendezvous_Object;
  if (!h) return nullptr;
  h->orig = h->count = count;
  return h;
}

void Rendezvous_meet(Rendezvous_Handle h) {
  if (!h) return;
  std::unique_lock<std::mutex> lock(h->m);
  if (h->forced) return;
  if (--h->count <= 0) {
    h->count = h->orig;
    h->round++;
    h->cv.notify_all();
    return;
  }
  // Sleepers watch the round number because count is already refilled by the time they wake.
  long my_round = h->round;
  h->cv.wait(lock, [&] { return h->forced || h->round != my_round; });
}

void Rendezvous_force(Rendezvous_Handle h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(h->m);
  h->forced = true;
  h->cv.notify_all();
}

void Rendezvous_reset(Rendezvous_Handle h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(h->m);
  h->forced = false;
  h->count = h->orig;
}

void Rendezvous_setCount(Rendezvous_Handle h, Int count) {
  if (!h || count <= 0) return;
  std::lock_guard<std::mutex> lock(h->m);
  // Parties already waiting still count: with 3 expected and 2 arrived, lowering to 2 leaves 0 to
  // come, so the round completes here instead of waiting for a thread that never arrives.
  Int arrived = h->orig - h->count;
  h->orig = count;
  h->count = count - arrived;
  if (h->count <= 0) {
    h->count = h->orig;
    h->round++;
    h->cv.notify_all();
  }
}

Int Rendezvous_delete(Rendezvous_Handle h) {
  delete h;
  return Dmai_EOK;
}
