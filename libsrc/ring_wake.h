// A reader's wake-up from the frame ring's writer, so that a reader with
// nothing to send sleeps until the next frame instead of polling the ring.
// The reader arms it before it looks at the ring and finds nothing; the
// writer's next frame for the reader's slot fires it once. Arming before the
// look means no frame can land unnoticed between the look and the sleep.
#pragma once
#include <atomic>

#include "libsrc/frame_ring.h"

class RingWake {
 public:
  using Fire = void (*)(void* target);

  RingWake() = default;
  ~RingWake() { detach(); }
  RingWake(const RingWake&) = delete;
  RingWake& operator=(const RingWake&) = delete;

  // Installs the wake on the reader's slot; fire(target) runs on the writer's
  // thread, under its lock, so it must be quick (an eventfd write, an event
  // trigger). False when the ring refuses it (the reader then polls).
  bool attach(Qel_Ring_Buffer* ring, int slot, Fire fire, void* target) {
    detach();
    fire_ = fire;
    target_ = target;
    if (qel_ring_buffer_set_notify(ring, slot, onPut, this) != 0) return false;
    ring_ = ring;
    slot_ = slot;
    return true;
  }
  // Once this returns, fire is not running and will not run again. Call it
  // before unregistering the slot's reader or together with it (unregistering
  // clears the wake as well).
  void detach() {
    if (ring_) qel_ring_buffer_set_notify(ring_, slot_, nullptr, nullptr);
    ring_ = nullptr;
  }
  // The ring was unregistered (which cleared the wake): forget it.
  void forget() { ring_ = nullptr; }
  bool attached() const { return ring_ != nullptr; }
  void arm() { armed_.store(true, std::memory_order_seq_cst); }
  void disarm() { armed_.store(false, std::memory_order_relaxed); }

 private:
  static void onPut(void* self) {
    auto* w = static_cast<RingWake*>(self);
    if (w->armed_.exchange(false, std::memory_order_seq_cst)) w->fire_(w->target_);
  }
  Qel_Ring_Buffer* ring_ = nullptr;
  int slot_ = 0;
  Fire fire_ = nullptr;
  void* target_ = nullptr;
  std::atomic<bool> armed_{false};
};

// With a wake attached, how long a reader sleeps at most on an empty ring
// before it looks again anyway (and sees its stop flag).
constexpr int QMN_RING_WAKE_FALLBACK_US = 50000;
