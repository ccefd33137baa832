// The frame ring's wake-up of a waiting reader: fired once per arming by the
// next frame of any kind, never after it is detached or the slot is
// unregistered, and never lost between a reader's look at the ring and its
// sleep; and the reader threads' sleep on the ring's frame signal.
#include "libsrc/ring_wake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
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

// One put ends the sleep of every reader of the ring, and only once: a
// reader that waits again without a new frame sleeps to its fallback.
TEST(RingFrameWait, OnePutWakesEveryReaderOnce) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  constexpr int kReaders = QEL_RING_READERS;
  std::atomic<int> attached{0};
  std::atomic<bool> putting{false}, put_done{false};
  std::vector<int> first(kReaders, -1), early(kReaders, 0), second(kReaders, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    ASSERT_EQ(qel_ring_buffer_regthread(r, i), 0);
    readers.emplace_back([&, i] {
      RingFrameWait w(r);
      attached++;
      // Whether the put comes before or during this wait, a wait ends by
      // it; those that end at their fallback while the writer has not put
      // yet (a loaded host may hold it off) are followed by another.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      do {
        const bool before = !putting;
        first[i] = w.wait(5000);
        if (first[i] && before && !putting) early[i]++;
      } while (!first[i] && std::chrono::steady_clock::now() < end);
      while (!put_done) std::this_thread::yield();
      second[i] = w.wait(5000);
      w.detach();
    });
  }
  while (attached < kReaders) std::this_thread::yield();
  putting = true;
  EXPECT_GT(put(r), 0);
  put_done = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; i++) {
    EXPECT_EQ(first[i], 1) << "reader " << i << " slept through the frame";
    EXPECT_EQ(early[i], 0) << "reader " << i << " woken before the frame";
    EXPECT_EQ(second[i], 0) << "reader " << i << " woken twice by one frame";
  }
  qel_ring_buffer_close(r);
}

// A reader that looks and then sleeps gets every frame a writer puts at
// uneven times. A wait that ends without a signal although a put had
// returned before it began is a lost wake-up.
TEST(RingFrameWait, NoFrameLandsUnnoticedBetweenTheLookAndTheSleep) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  const int slot = qel_ring_buffer_claimthread(r);
  ASSERT_NE(slot, QEL_RING_NO_SLOT);
  constexpr int kFrames = 3000;
  std::atomic<int> got{0}, puts{0}, missed_wakes{0};
  std::thread reader([&] {
    RingFrameWait w(r);
    while (got < kFrames) {
      int len = 0;
      if (qel_ring_buffer_send_addr(r, &len, nullptr, nullptr, nullptr, slot)) {
        got++;
        continue;
      }
      const int before = puts;
      if (!w.wait(5000) && before > got) missed_wakes++;
    }
    w.detach();
  });
  for (int i = 0; i < kFrames; i++) {
    // Never so far ahead that the ring would move the reader on.
    while (i - got.load() >= QEL_RING_VIDEO_SKIP / 2) std::this_thread::yield();
    put(r);
    puts++;
    if (i % 7 == 0) std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(missed_wakes, 0);
  EXPECT_EQ(got, kFrames);
  qel_ring_buffer_close(r);
}

// The peer's hang-up ends the sleep; bytes the peer sends do not.
TEST(RingFrameWait, ThePeersHangUpEndsTheSleepItsDataDoesNot) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  ASSERT_EQ(qel_ring_buffer_regthread(r, 0), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  RingFrameWait w(r);
  ASSERT_EQ(send(sv[1], "ab", 2, 0), 2);
  EXPECT_FALSE(w.wait(5000, sv[0])) << "data from the peer";
  close(sv[1]);
  EXPECT_TRUE(w.wait(5000, sv[0])) << "the peer hung up";
  w.detach();
  close(sv[0]);
  qel_ring_buffer_close(r);
}

// A reader that also reads its peer: the peer's data ends a wait, but not
// two in a row (a frame or the fallback must come between); data left
// unread ends the next wait after those again, and a hang-up ends one too.
TEST(RingFrameWait, ThePeersInputEndsAWaitOnceBetweenFrames) {
  Qel_Ring_Buffer* r = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
  ASSERT_EQ(qel_ring_buffer_regthread(r, 0), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  RingFrameWait w(r);
  using W = RingFrameWait;
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kTimedOut) << "nothing sent, no frame";
  ASSERT_EQ(send(sv[1], "ab", 2, 0), 2);
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kInput) << "the peer sent";
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kTimedOut) << "the same data twice in a row";
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kInput) << "data still unread after the fallback";
  EXPECT_GT(put(r), 0);
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kFrame);
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kInput) << "data still unread after a frame";
  char buf[2];
  ASSERT_EQ(recv(sv[0], buf, sizeof buf, 0), 2);
  EXPECT_GT(put(r), 0);
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kFrame);
  close(sv[1]);
  EXPECT_EQ(w.wait_input(5000, sv[0]), W::kInput) << "the peer hung up";
  w.detach();
  close(sv[0]);
  qel_ring_buffer_close(r);
}

}  // namespace
