// A reader's wake-up from the frame ring's writer, so that a reader with
// nothing to send sleeps until the next frame instead of polling the ring.
// The reader arms it before it looks at the ring and finds nothing; the
// writer's next frame for the reader's slot fires it once. Arming before the
// look means no frame can land unnoticed between the look and the sleep.
#pragma once
#include <sys/epoll.h>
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
// has stored a frame since the reader's last wait, when the reader's peer
// hangs up, or after the fallback. The reader watches the ring's frame
// signal edge-triggered in an epoll set of its own: the writer signals once
// per frame for all readers, and a frame signalled between the reader's look
// and its sleep is kept for the next wait, so nothing needs arming and no
// frame lands unnoticed. Without the signal (no epoll set, or a ring without
// one) it is the reader's plain poll period.
class RingFrameWait {
 public:
  RingFrameWait() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  explicit RingFrameWait(Qel_Ring_Buffer* ring) : RingFrameWait() { attach(ring); }
  RingFrameWait(const RingFrameWait&) = delete;
  RingFrameWait& operator=(const RingFrameWait&) = delete;

  ~RingFrameWait() { detach(); }

  // The reader's slot must be registered; false when the reader has to poll.
  bool attach(Qel_Ring_Buffer* ring) {
    detach();
    if (!ep_) return false;
    const int fd = qel_ring_buffer_frame_signal(ring, true);
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      qel_ring_buffer_frame_signal(ring, false);
      return false;
    }
    ring_ = ring;
    signal_ = fd;
    return true;
  }
  // Before the slot is unregistered, and before the ring is closed.
  void detach() {
    if (ring_) {
      epoll_ctl(ep_.get(), EPOLL_CTL_DEL, signal_, nullptr);
      qel_ring_buffer_frame_signal(ring_, false);
    }
    if (peer_ >= 0) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, peer_, nullptr);
    forget_input();
    ring_ = nullptr;
    signal_ = peer_ = -1;
  }
  // Nothing was found: waits for the next frame. peer, when not -1, is a
  // connected socket whose hang-up (or error) also ends the wait; data it
  // receives does not. True when a frame signal or the peer ended the wait,
  // false after the fallback or the plain poll period.
  bool wait(long poll_us, int peer = -1) {
    if (signal_ < 0) {
      const timespec ts = {poll_us / 1000000, (poll_us % 1000000) * 1000};
      nanosleep(&ts, nullptr);
      return false;
    }
    if (peer != peer_) {
      if (peer_ >= 0) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, peer_, nullptr);
      peer_ = -1;
      epoll_event ev{};
      ev.events = EPOLLRDHUP;
      ev.data.fd = peer;
      if (peer >= 0 && epoll_ctl(ep_.get(), EPOLL_CTL_ADD, peer, &ev) == 0) peer_ = peer;
    }
    epoll_event got[2];
    return epoll_wait(ep_.get(), got, 2, QMN_RING_WAKE_FALLBACK_US / 1000) > 0;
  }

  // What ended a wait_input.
  enum Woke { kTimedOut, kFrame, kInput };
  // For a reader that also reads what its peer sends, so that it need not
  // look at the socket after every frame: waits for the next frame or for
  // `sock` (a connected socket, -1 for none) to have something to read
  // (data, a hang-up or an error), which gives kInput. The socket ends at
  // most one wait in a row: after it has, only a frame or the fallback ends
  // the next one, so a peer that sends without pause cannot keep the reader
  // reading between its frames. Without the frame signal it sleeps the plain
  // poll period and gives kInput (the reader looks at the socket each time).
  Woke wait_input(long poll_us, int sock) {
    if (signal_ < 0) {
      const timespec ts = {poll_us / 1000000, (poll_us % 1000000) * 1000};
      nanosleep(&ts, nullptr);
      return kInput;
    }
    if (sock != input_) {
      forget_input();
      epoll_event ev = input_event(sock);
      if (sock >= 0 && epoll_ctl(ep_.get(), EPOLL_CTL_ADD, sock, &ev) == 0) {
        input_ = sock;
        input_armed_ = true;
      }
    } else if (input_ >= 0 && !input_armed_ && last_ != kInput) {
      epoll_event ev = input_event(input_);
      input_armed_ = epoll_ctl(ep_.get(), EPOLL_CTL_MOD, input_, &ev) == 0;
    }
    epoll_event got[2];
    const int n = epoll_wait(ep_.get(), got, 2, QMN_RING_WAKE_FALLBACK_US / 1000);
    last_ = kTimedOut;
    for (int i = 0; i < n; i++) {
      if (input_ >= 0 && got[i].data.fd == input_) {
        input_armed_ = false;  // one-shot: the kernel reports it once
        last_ = kInput;
      } else if (last_ != kInput) {
        last_ = kFrame;
      }
    }
    return last_;
  }
  // The socket of wait_input was closed (a new one may get its number):
  // the next wait_input adds its socket afresh.
  void forget_input() {
    if (input_ >= 0) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, input_, nullptr);
    input_ = -1;
    input_armed_ = false;
  }

 private:
  UniqueFd ep_;
  Qel_Ring_Buffer* ring_ = nullptr;  // while attached
  int signal_ = -1;                  // the ring's frame signal while attached
  int peer_ = -1;                    // the peer socket in the set
  int input_ = -1;                   // the socket of wait_input in the set
  bool input_armed_ = false;         // it can report again
  Woke last_ = kTimedOut;            // what ended the last wait_input

  static epoll_event input_event(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    return ev;
  }
};
