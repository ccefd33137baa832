// A reader's wake-up from the frame ring's writer, so that a reader with
// nothing to send sleeps until the next frame instead of polling the ring.
// The reader arms it before it looks at the ring and finds nothing; the
// writer's next frame for the reader's slot fires it once. Arming before the
// look means no frame can land unnoticed between the look and the sleep.
#pragma once
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "common/unique_fd.h"
#include "libsrc/frame_ring.h"

class RingWake {
 public:
  using Fire = void (*)(void* target);

  RingWake() = default;
  ~RingWake() { detach(); }
  RingWake(const RingWake&) = delete;
  RingWake& operator=(const RingWake&) = delete;

  // Installs the wake on the reader's slot; fire(target) runs on the writer's
  // thread, under its notify lock, so it must be quick (an eventfd write, an event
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

// A reader thread's sleep on an empty ring: it ends when the ring's writer
// has put a frame for the reader (an eventfd the wake writes), when the
// reader's peer hangs up, or after the fallback. Without a wake (no eventfd,
// or the ring refused it) it is the reader's plain poll period.
class RingFrameWait {
 public:
  RingFrameWait() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  RingFrameWait(Qel_Ring_Buffer* ring, int slot) : RingFrameWait() { attach(ring, slot); }
  RingFrameWait(const RingFrameWait&) = delete;
  RingFrameWait& operator=(const RingFrameWait&) = delete;

  // On a registered reader slot.
  bool attach(Qel_Ring_Buffer* ring, int slot) { return efd_ && wake_.attach(ring, slot, fire, this); }
  // Before the slot is unregistered: the slot may be registered again by
  // another reader at once.
  void detach() { wake_.detach(); }
  // Before looking at the ring.
  void arm() { wake_.arm(); }
  // A frame was found.
  void disarm() { wake_.disarm(); }
  // Nothing was found: waits for the next frame. peer, when not -1, is a
  // connected socket whose hang-up (or error) also ends the wait; data it
  // receives does not.
  void wait(long poll_us, int peer = -1) {
    if (!wake_.attached()) {
      const timespec ts = {poll_us / 1000000, (poll_us % 1000000) * 1000};
      nanosleep(&ts, nullptr);
      return;
    }
    pollfd p[2] = {{efd_.get(), POLLIN, 0}, {peer, POLLRDHUP, 0}};
    if (::poll(p, peer >= 0 ? 2 : 1, QMN_RING_WAKE_FALLBACK_US / 1000) > 0 && (p[0].revents & POLLIN)) {
      uint64_t n;
      ssize_t r = ::read(efd_.get(), &n, sizeof n);
      (void)r;
    }
  }

 private:
  static void fire(void* self) {
    uint64_t one = 1;
    ssize_t r = ::write(static_cast<RingFrameWait*>(self)->efd_.get(), &one, sizeof one);
    (void)r;  // a full counter is a wake-up all the same
  }
  UniqueFd efd_;
  RingWake wake_;
};
