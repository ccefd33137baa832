// The frame ring's wake-up of a waiting reader: fired once per arming by the
// next frame of any kind, never after it is detached or the slot is
// unregistered, and never lost between a reader's look at the ring and its sleep.
#include "libsrc/ring_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int put(Qel_Ring_Buffer* r, int type = 6) {
  static unsigned char bytes[64] = {1, 2, 3};
  Qel_Mmnp_AvData av{};
  av.type = type;
  av.data = bytes;
  av.len = sizeof bytes;
  return qel_ring_buffer_putdata(r, &av);
}

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int fired = 0;
  static void fire(void* self) {
    auto* c = static_cast<Counter*>(self);
    std::lock_guard<std::mutex> l(c->m);
    c->fired++;
    c->cv.notify_all();
  }
};

TEST(RingWake, FiresOncePerArmingAndNeverWhenDetached) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  ASSERT_EQ(qel_ring_buffer_regthread(r, 3), 0);
  Counter c;
  {
    RingWake w;
    EXPECT_FALSE(w.attach(r, 8, Counter::fire, &c)) << "no slot 8";
    ASSERT_TRUE(w.attach(r, 3, Counter::fire, &c));
    struct Step {
      bool arm;
      int type;
      int fired;
    } steps[] = {
        {false, 6, 0},   // not armed: the writer does not wake anyone
        {true, 6, 1},    // armed: the next video frame wakes
        {false, 6, 1},   // once
        {true, 256, 2},  // an audio frame wakes too
    };
    for (const Step& s : steps) {
      if (s.arm) w.arm();
      EXPECT_GT(put(r, s.type), 0);
      EXPECT_EQ(c.fired, s.fired);
    }
    w.arm();
    w.disarm();
    put(r);
    EXPECT_EQ(c.fired, 2) << "disarmed";
    w.detach();
    w.arm();
    put(r);
    EXPECT_EQ(c.fired, 2) << "detached";

    ASSERT_TRUE(w.attach(r, 3, Counter::fire, &c));
    qel_ring_buffer_unregthread(r, 3);  // unregistering clears the wake too
    w.forget();
    w.arm();
    put(r);
    EXPECT_EQ(c.fired, 2) << "unregistered";
  }
  qel_ring_buffer_close(r);
}

// A reader that arms, looks, and sleeps only when it found nothing gets
// every frame a writer puts at uneven times; a lost wake-up would leave it
// asleep until its (long) fallback, which counts as a failure here.
TEST(RingWake, NoFrameLandsUnnoticedBetweenTheLookAndTheSleep) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  const int slot = qel_ring_buffer_claimthread(r);
  ASSERT_NE(slot, QEL_RING_NO_SLOT);
  Counter c;
  RingWake w;
  ASSERT_TRUE(w.attach(r, slot, Counter::fire, &c));
  constexpr int kFrames = 3000;
  std::atomic<int> got{0}, missed_wakes{0};
  std::thread reader([&] {
    int seen = 0;
    while (got < kFrames && missed_wakes == 0) {
      w.arm();
      int len = 0;
      if (qel_ring_buffer_send_addr(r, &len, nullptr, nullptr, nullptr, slot)) {
        w.disarm();
        got++;
        continue;
      }
      std::unique_lock<std::mutex> l(c.m);
      if (!c.cv.wait_for(l, std::chrono::seconds(10), [&] { return c.fired > seen; })) missed_wakes++;
      seen = c.fired;
    }
  });
  for (int i = 0; i < kFrames && missed_wakes == 0; i++) {
    // Never so far ahead that the ring would move the reader on.
    while (i - got.load() >= QEL_RING_VIDEO_SKIP / 2 && missed_wakes == 0) std::this_thread::yield();
    put(r);
    if (i % 7 == 0) std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(missed_wakes, 0);
  EXPECT_EQ(got, kFrames);
  w.detach();
  qel_ring_buffer_close(r);
}

}  // namespace
