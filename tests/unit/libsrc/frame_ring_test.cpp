#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libsrc/frame_ring.h"
#include "libsrc/qmn_log.h"

namespace {

// A frame whose bytes tell its sequence number and length, so that a reader
// can tell an intact frame from overwritten bytes.
std::vector<unsigned char> make_frame(uint32_t seq, size_t len) {
  std::vector<unsigned char> f(len);
  for (size_t i = 0; i < len; i++) f[i] = static_cast<unsigned char>(seq * 31 + i * 7);
  if (len >= 8) {
    memcpy(f.data(), &seq, 4);
    uint32_t l = static_cast<uint32_t>(len);
    memcpy(f.data() + 4, &l, 4);
  }
  return f;
}

// Gives the frame's sequence number, or -1 when its bytes are not intact
// (stride > 1: a sample of the bytes and the last ones).
int64_t check_frame(const unsigned char* p, int len, int stride = 1) {
  if (len < 8) return -1;
  uint32_t seq, l;
  memcpy(&seq, p, 4);
  memcpy(&l, p + 4, 4);
  if (l != static_cast<uint32_t>(len)) return -1;
  for (int i = 8; i < len; i += i + 8 >= len ? 1 : stride)
    if (p[i] != static_cast<unsigned char>(seq * 31 + i * 7)) return -1;
  return seq;
}

// Captures standard output for its lifetime (released also when an ASSERT returns).
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

struct Ring {
  explicit Ring(unsigned size = 0, int mode = 1) : r(qel_ring_buffer_send_init(size, mode, nullptr)) {}
  ~Ring() { qel_ring_buffer_close(r); }
  int put(uint32_t seq, size_t len, int type = 6) {
    auto f = make_frame(seq, len);
    Qel_Mmnp_AvData av{};
    av.type = type;
    av.data = f.data();
    av.len = static_cast<int>(len);
    av.tv_sec = seq;
    av.tv_usec = 7;
    return qel_ring_buffer_putdata(r, &av);
  }
  // The next frame of the slot: {sequence number or -1, type}; {-2, type} when none.
  std::pair<int64_t, int> get(int slot, const unsigned char** at = nullptr) {
    int len = -1, type = 0;
    uint32_t sec = 0, usec = 0;
    unsigned char* p = qel_ring_buffer_send_addr(r, &len, &type, &sec, &usec, slot);
    if (at) *at = p;
    if (!p) return {-2, type};
    int64_t seq = check_frame(p, len);
    if (seq >= 0 && (sec != seq || usec != 7)) seq = -1;
    return {seq, type};
  }
  Qel_Ring_Buffer* r;
};

TEST(FrameRing, FirstReaderResetsAndSeesOnlyLaterFrames) {
  Ring ring;
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(ring.put(i, 100), 100);
  StdoutCapture out;
  ASSERT_EQ(qel_ring_buffer_regthread(ring.r, 0), 0);
  EXPECT_NE(out.text().find("[sender]ring buffer reset!"), std::string::npos);
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{-2}, -1));
  ring.put(10, 100);
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{10}, 1));
  EXPECT_EQ(ring.get(0).first, -2);
  // A later reader starts at the writer's position, without a reset.
  ring.put(11, 100);
  ASSERT_EQ(qel_ring_buffer_regthread(ring.r, 5), 0);
  ring.put(12, 100);
  EXPECT_EQ(ring.get(5).first, 12);
  EXPECT_EQ(ring.get(0).first, 11);
}

TEST(FrameRing, AudioIsDeliveredBeforeOlderVideo) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  ring.put(1, 100, 6);
  ring.put(2, 50, 256);
  ring.put(3, 60, 300);
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{2}, 256));
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{3}, 256));
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{1}, 1));
}

TEST(FrameRing, FrameTypesChooseTheSlotsOrAreRefused) {
  struct { int type; int put; int kind; } cases[] = {
      {0, 100, 1}, {6, 100, 1}, {255, 100, 1}, {256, 100, 256}, {300, 100, 256}, {511, 100, 256},
      {600, -2, -1}, {512, -2, -1}, {-1, -2, -1},
  };
  for (auto& c : cases) {
    Ring ring;
    qel_ring_buffer_regthread(ring.r, 0);
    EXPECT_EQ(ring.put(1, 100, c.type), c.put) << c.type;
    EXPECT_EQ(ring.get(0).second, c.kind) << c.type;
  }
}

TEST(FrameRing, InvalidArgumentsAreRefused) {
  Ring ring;
  int len = 0;
  for (int slot : {-1, 8, 100}) {
    EXPECT_EQ(qel_ring_buffer_regthread(ring.r, slot), -1) << slot;
    EXPECT_EQ(qel_ring_buffer_unregthread(ring.r, slot), -1) << slot;
    EXPECT_EQ(qel_ring_buffer_send_addr(ring.r, &len, nullptr, nullptr, nullptr, slot), nullptr) << slot;
  }
  EXPECT_EQ(qel_ring_buffer_send_addr(ring.r, nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(qel_ring_buffer_regthread(nullptr, 0), -1);
  EXPECT_EQ(qel_ring_buffer_send_addr(nullptr, &len, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(qel_ring_buffer_getthreadid(nullptr), 255);
  EXPECT_EQ(qel_ring_buffer_claimthread(nullptr), 255);
  EXPECT_EQ(qel_ring_buffer_send_status(nullptr), -1);
  EXPECT_EQ(qel_ring_buffer_close(nullptr), 0);

  unsigned char byte = 1;
  Qel_Mmnp_AvData av{};
  av.type = 6;
  av.data = &byte;
  av.len = 0;
  EXPECT_EQ(qel_ring_buffer_putdata(ring.r, &av), -3);
  av.len = 1;
  av.data = nullptr;
  EXPECT_EQ(qel_ring_buffer_putdata(ring.r, &av), -3);
  EXPECT_EQ(qel_ring_buffer_putdata(ring.r, nullptr), -3);
  EXPECT_EQ(qel_ring_buffer_putdata(nullptr, &av), -3);
  // A callback ring without a callback has no packager.
  Ring cb(0, 256);
  av.data = &byte;
  EXPECT_EQ(qel_ring_buffer_putdata(cb.r, &av), -3);
}

TEST(FrameRing, SlotsAreOfferedFromTheTopAndClaimedOnce) {
  Ring ring;
  EXPECT_EQ(qel_ring_buffer_getthreadid(ring.r), 7);
  for (int want = 7; want >= 0; want--) EXPECT_EQ(qel_ring_buffer_claimthread(ring.r), want);
  EXPECT_EQ(qel_ring_buffer_claimthread(ring.r), 255);
  EXPECT_EQ(qel_ring_buffer_getthreadid(ring.r), 255);
  qel_ring_buffer_unregthread(ring.r, 3);
  EXPECT_EQ(qel_ring_buffer_getthreadid(ring.r), 3);
  EXPECT_EQ(ring.r->readers, 7);

  // Concurrent claims never share a slot.
  Ring ring2;
  std::vector<int> got(8, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { got[i] = qel_ring_buffer_claimthread(ring2.r); });
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FrameRing, IdleVideoReaderIsMovedForwardAt64) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  qel_ring_buffer_regthread(ring.r, 1);
  for (uint32_t i = 0; i < 64; i++) {
    ring.put(i, 100);
    EXPECT_EQ(ring.get(0).first, i);
  }
  StdoutCapture out;
  ring.put(64, 100);
  EXPECT_NE(out.text().find(
                "<mmnp>ringbuffer: in putdata(), thread[1] send too slow, frame_dropped_num=64\n"),
            std::string::npos);
  EXPECT_EQ(ring.get(1).first, 64);
  EXPECT_EQ(ring.get(1).first, -2);
  EXPECT_EQ(ring.get(0).first, 64);
}

TEST(FrameRing, IdleAudioReaderIsMovedForwardAt128) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  for (uint32_t i = 0; i < 128; i++) ring.put(i, 100, 256);
  StdoutCapture out;
  ring.put(128, 100, 256);
  EXPECT_NE(out.text().find("thread[0] send too slow, frame_dropped_num=128"),
            std::string::npos);
  EXPECT_EQ(ring.get(0), std::make_pair(int64_t{128}, 256));
  EXPECT_EQ(ring.get(0).first, -2);
}

TEST(FrameRing, SlowestReaderIsFoundAcrossTheCountWrap) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  qel_ring_buffer_regthread(ring.r, 1);
  // Both readers and the writer just below the wrap of the 32-bit counts.
  const uint32_t base = 0xFFFFFFF0u;
  ring.r->video.count = base;
  ring.r->video.head = base % 128;
  for (int s = 0; s < 2; s++) {
    ring.r->video.reader_count[s] = base;
    ring.r->video.reader_head[s] = base % 128;
  }
  for (uint32_t i = 0; i < 64; i++) {
    ring.put(i, 100);
    ASSERT_EQ(ring.get(0).first, i);  // reader 0's count wraps to a small value
  }
  StdoutCapture out;
  ring.put(64, 100);
  EXPECT_NE(out.text().find("thread[1] send too slow, frame_dropped_num=64"),
            std::string::npos);
  EXPECT_EQ(ring.get(1).first, 64);
}

TEST(FrameRing, FramesWrapAtTheEndAndPastTheLimit) {
  // {length of the frame put at limit - 1000, its offset, the next frame's offset}
  const long limit = QEL_RING_DEFAULT_SIZE - QEL_RING_TAIL;
  struct { int len; long at; long next; } cases[] = {
      {2000, limit - 1000, 1000},   // ends 1000 bytes past the limit
      {13000, limit - 1000, 12000},  // a quarter more still fits before the end
      {14000, 0, 14000},             // a quarter more does not fit: starts at the beginning
  };
  for (auto& c : cases) {
    Ring ring;
    qel_ring_buffer_regthread(ring.r, 0);
    const unsigned char* start = ring.r->start;
    const unsigned char* at = nullptr;
    uint32_t seq = 0;
    for (int i = 0; i < 63; i++) {
      ASSERT_EQ(ring.put(seq, 0x10000), 0x10000);
      ASSERT_EQ(ring.get(0).first, seq++);
    }
    ring.put(seq, 0x10000 - 1000);
    ASSERT_EQ(ring.get(0).first, seq++);
    ring.put(seq, c.len);
    EXPECT_EQ(ring.get(0, &at).first, seq++);
    EXPECT_EQ(at - start, c.at) << c.len;
    ring.put(seq, 100);
    EXPECT_EQ(ring.get(0, &at).first, seq++);
    EXPECT_EQ(at - start, c.next) << c.len;
  }
}

TEST(FrameRing, FrameThatCannotFitTheBlockIsRefusedWithoutMovingTheWriter) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  const unsigned char* at = nullptr;
  ring.put(1, 1000);
  ring.get(0);
  EXPECT_EQ(ring.put(2, 3600000), -3);   // a quarter more passes the 4 MiB block
  EXPECT_EQ(ring.put(3, 3000000), 3000000);
  EXPECT_EQ(ring.get(0, &at).first, 3);
  EXPECT_EQ(at - ring.r->start, 1000);
  // A small ring: the TS packing of a frame grows past the block.
  Ring small(0x20000, 2);
  EXPECT_EQ(small.put(4, 0x20000 * 4 / 5 - 100, 6) > 0, true);
  EXPECT_EQ(small.put(5, 0x20000 - 1000, 6), -3);
}

TEST(FrameRing, PendingFramesAreNeverOverwritten) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  qel_ring_buffer_regthread(ring.r, 1);  // never reads while the writer laps the block
  ring.put(0, 300, 256);
  ASSERT_EQ(ring.get(0).second, 256);
  StdoutCapture out;
  uint32_t seq = 1;
  for (int i = 0; i < 12; i++) {
    ring.put(seq, 900000);
    ASSERT_EQ(ring.get(0).first, seq++);
  }
  EXPECT_NE(out.text().find("thread[1] send too slow"), std::string::npos);
  // Whatever is still pending for reader 1 is intact and in order.
  int64_t last = -1;
  int n = 0;
  for (auto f = ring.get(1); f.first != -2; f = ring.get(1), n++) {
    ASSERT_GE(f.first, 0);
    EXPECT_GT(f.first, last);
    last = f.first;
  }
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 12);
  EXPECT_EQ(last, 12);
}

// A reader that takes one frame per ten puts falls laps behind with its
// audio; after every put, each frame still pending for it must be intact
// (laps of unequal length leave old frames beyond the end of the newer lap).
TEST(FrameRing, FramesPendingForASlowReaderStayIntactOverManyLaps) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  std::mt19937 rng(4);
  StdoutCapture out;
  int bad_pending = 0, bad_read = 0;
  for (int i = 0; i < 2400; i++) {
    ring.put(i, 1000 + rng() % 120000, 6);
    if (i % 2 == 0) ring.put(i, 200 + rng() % 600, 256);
    const Qel_Ring_Buffer* r = ring.r;
    for (int kind = 0; kind < 2; kind++) {
      const Qel_Ring_Kind& k = kind ? r->audio : r->video;
      for (uint32_t j = 0; j < k.count - k.reader_count[0]; j++) {
        const auto& h = r->headers[kind * 128 + (k.reader_head[0] + j) % 128];
        bad_pending += check_frame(h.data, h.len, 251) < 0;
      }
    }
    if (i % 10 == 0) bad_read += ring.get(0).first == -1;
  }
  EXPECT_EQ(bad_pending, 0);
  EXPECT_EQ(bad_read, 0);
}

// One writer, eight readers (one of them slow), as the encoder and the
// senders run: every frame a reader is handed must be intact and in order.
// The frame a reader holds is guarded by the block size only: a reader that
// the scheduler stops for a whole lap of the block (possible on a loaded
// machine) may see it overwritten, which is counted apart.
TEST(FrameRing, EightConcurrentReadersGetIntactFrames) {
  Ring ring;
  const int kFrames = 2500;
  std::atomic<int> registered{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> written{0};  // bytes the writer has stored
  const uint64_t lap = QEL_RING_DEFAULT_SIZE - QEL_RING_TAIL - 2 * 160000;
  struct Stats { int video = 0, audio = 0, bad = 0, disorder = 0, lapped = 0; };
  std::vector<Stats> stats(8);
  auto reader = [&](int id) {
    const int slot = qel_ring_buffer_claimthread(ring.r);
    registered++;
    int64_t last[2] = {-1, -1};
    for (;;) {
      int len = 0, type = 0;
      const uint64_t before = written.load();
      // Where the writer stands when the frame is handed out (a test-only
      // peek: it only sorts a damaged frame below).
      pthread_mutex_lock(&ring.r->lock);
      unsigned char* const w0 = ring.r->wpos;
      pthread_mutex_unlock(&ring.r->lock);
      unsigned char* p = qel_ring_buffer_send_addr(ring.r, &len, &type, nullptr, nullptr, slot);
      if (!p) {
        if (done.load() && type == -1) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      int64_t seq;
      {
        // A frame overwritten while it is checked is counted below.
        QelRingCheckedReads checked;
        seq = check_frame(p, len);
      }
      int k = type == 256 ? 1 : 0;
      if (seq < 0) {
        // Overwritten while held: since the hand-off the writer has come
        // round to the frame (it lay that many bytes ahead of the writer).
        const uint64_t ahead = p >= w0 ? static_cast<uint64_t>(p - w0)
                                       : static_cast<uint64_t>((ring.r->limit - w0) + (p - ring.r->start));
        const uint64_t since = written.load() - before;
        (since >= lap || since + 2 * 160000 >= ahead ? stats[id].lapped : stats[id].bad)++;
      } else {
        if (seq <= last[k]) stats[id].disorder++;
        last[k] = seq;
        (k ? stats[id].audio : stats[id].video)++;
      }
      if (id == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow receiver
    }
  };
  // The readers end and are joined on every way out of the test, before the
  // ring and the counters they use go away (a failed ASSERT too).
  struct Readers {
    std::atomic<bool>& done;
    std::vector<std::thread> threads;
    void join() {
      done = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~Readers() { join(); }
  } readers{done, {}};
  for (int i = 0; i < 8; i++) readers.threads.emplace_back(reader, i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registered.load() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(registered.load(), 8);

  StdoutCapture out;
  std::mt19937 rng(4);
  std::vector<std::vector<unsigned char>> frames;
  for (int i = 0; i < 64; i++) frames.push_back(make_frame(i, 1000 + rng() % 120000));
  for (int i = 0; i < kFrames; i++) {
    // Video frames of up to 120 kB (about 1080p at 20 Mbit/s), an AAC frame every other.
    auto f = make_frame(i, frames[i % 64].size());
    Qel_Mmnp_AvData av{};
    av.type = i % 50 == 0 ? 4 : 6;
    av.data = f.data();
    av.len = static_cast<int>(f.size());
    int n = qel_ring_buffer_putdata(ring.r, &av);
    ASSERT_GT(n, 0);
    written += n;
    if (i % 2 == 0) {
      auto a = make_frame(i, 200 + rng() % 600);
      av.type = 256;
      av.data = a.data();
      av.len = static_cast<int>(a.size());
      n = qel_ring_buffer_putdata(ring.r, &av);
      ASSERT_GT(n, 0);
      written += n;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // the encoder's pace
  }
  readers.join();
  out.text();
  int total = 0;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(stats[i].bad, 0) << "reader " << i;
    EXPECT_EQ(stats[i].disorder, 0) << "reader " << i;
    if (stats[i].lapped) printf("reader %d: %d frames overwritten while held\n", i, stats[i].lapped);
    EXPECT_GT(stats[i].video, 0) << "reader " << i;
    total += stats[i].video;
  }
  EXPECT_LT(stats[7].video, kFrames);  // the slow reader was moved forward
  EXPECT_GT(total, kFrames);
}

// Copies a held frame piece by piece; {sequence number or -1 when damaged,
// pieces copied} or {-3, pieces} when the copy reported the frame overtaken.
std::pair<int64_t, int> copy_held(const Qel_Ring_Buffer* r, const Qel_Ring_Held& h,
                                  const std::function<void(int)>& between = nullptr) {
  std::vector<unsigned char> got(static_cast<size_t>(h.len));
  int pieces = 0;
  for (int off = 0; off < h.len;) {
    if (between && off) between(off);
    int n = qel_ring_buffer_copy_held(r, &h, off, got.data() + off);
    if (n < 0) return {-3, pieces};
    EXPECT_GT(n, 0);
    EXPECT_LE(n, QEL_RING_PIECE);
    off += n;
    pieces++;
  }
  return {check_frame(got.data(), h.len), pieces};
}

TEST(FrameRingHeld, FrameIsCopiedWholeInPieces) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 2);
  Qel_Ring_Held h;
  EXPECT_EQ(qel_ring_buffer_send_held(ring.r, &h, 2), 0);
  EXPECT_EQ(h.type, -1);
  // {length, pieces}: under, at and over one piece, and a 1080p key frame.
  struct { int len; int pieces; } cases[] = {{100, 1}, {6016, 1}, {6017, 2}, {600000, 100}};
  uint32_t seq = 0;
  for (auto& c : cases) {
    ring.put(seq, static_cast<size_t>(c.len), 4);
    ring.put(seq + 1, 300, 256);
    ASSERT_EQ(qel_ring_buffer_send_held(ring.r, &h, 2), 1);
    EXPECT_EQ(h.type, 256);  // audio first, as send_addr
    EXPECT_EQ(copy_held(ring.r, h), std::make_pair(int64_t{seq + 1}, 1));
    ASSERT_EQ(qel_ring_buffer_send_held(ring.r, &h, 2), 1);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.tv_sec, seq);
    EXPECT_EQ(copy_held(ring.r, h), std::make_pair(int64_t{seq}, c.pieces)) << c.len;
    unsigned char piece[QEL_RING_PIECE];
    EXPECT_EQ(qel_ring_buffer_copy_held(ring.r, &h, h.len, piece), 0);
    EXPECT_EQ(qel_ring_buffer_copy_held(ring.r, &h, -1, piece), 0);
    seq += 2;
  }
  EXPECT_EQ(qel_ring_buffer_send_held(ring.r, &h, 8), 0);
  EXPECT_EQ(qel_ring_buffer_send_held(nullptr, &h, 0), 0);
  EXPECT_EQ(qel_ring_buffer_send_held(ring.r, nullptr, 2), 0);
}

// A reader that holds a frame while the writer goes on: the copy is refused
// once the writer has come round to the frame, and not before.
TEST(FrameRingHeld, OvertakenFrameIsRefusedAfterTheCopy) {
  // Frames of 100 kB: frames 0 to 40 fill the first lap; 41 does not fit
  // before the end (with its quarter more) and starts the next lap at 0. The
  // held frame is frame 3, at 300000: frame 43 (at 200000, its span up to
  // 325000) is the first to reach it.
  static_assert((QEL_RING_DEFAULT_SIZE - QEL_RING_TAIL) / 100000 == 41, "a lap of 41 frames");
  // {the last frame put while frame 3 is held, overtaken}
  struct { int last; bool overtaken; } cases[] = {
      {4, false}, {40, false}, {41, false}, {42, false}, {43, true}, {200, true}};
  for (auto& c : cases) {
    Ring ring;
    qel_ring_buffer_regthread(ring.r, 0);
    qel_ring_buffer_regthread(ring.r, 1);  // reads everything, so the writer keeps going
    StdoutCapture out;
    uint32_t seq = 0;
    Qel_Ring_Held h{};
    for (; seq <= 3; seq++) {
      ring.put(seq, 100000);
      ring.get(1);
      ASSERT_EQ(qel_ring_buffer_send_held(ring.r, &h, 0), 1);
    }
    ASSERT_EQ(h.data - ring.r->start, 300000);
    auto r = copy_held(ring.r, h, [&](int off) {
      if (off != QEL_RING_PIECE) return;
      for (; seq <= static_cast<uint32_t>(c.last); seq++) {
        ring.put(seq, 100000);
        ring.get(1);
      }
    });
    if (c.overtaken)
      EXPECT_EQ(r.first, -3) << c.last;
    else
      EXPECT_EQ(r, std::make_pair(int64_t{3}, 17)) << c.last;
    out.text();
  }
}

TEST(FrameRingHeld, ResetOvertakesAHeldFrame) {
  Ring ring;
  qel_ring_buffer_regthread(ring.r, 0);
  ring.put(1, 1000);
  Qel_Ring_Held h;
  ASSERT_EQ(qel_ring_buffer_send_held(ring.r, &h, 0), 1);
  StdoutCapture out;
  qel_ring_buffer_unregthread(ring.r, 0);
  qel_ring_buffer_regthread(ring.r, 0);  // the first reader again: the ring is reset
  ring.put(2, 1000);
  unsigned char piece[QEL_RING_PIECE];
  EXPECT_EQ(qel_ring_buffer_copy_held(ring.r, &h, 0, piece), -1);
  out.text();
}

// The writer runs flat out while readers copy their frames piece by piece,
// one of them stalling now and then inside a frame: every frame a reader
// copies to its end is intact, and stalled ones are reported overtaken.
TEST(FrameRingHeld, ConcurrentCopiesAreIntactOrReportedOvertaken) {
  Ring ring;
  std::atomic<int> registered{0};
  std::atomic<bool> done{false};
  struct Stats { int whole = 0, bad = 0, overtaken = 0; };
  std::vector<Stats> stats(4);
  auto reader = [&](int id) {
    const int slot = qel_ring_buffer_claimthread(ring.r);
    registered++;
    std::vector<unsigned char> got(200000);
    for (int frame = 0;; frame++) {
      Qel_Ring_Held h;
      if (!qel_ring_buffer_send_held(ring.r, &h, slot)) {
        if (done.load()) break;
        std::this_thread::yield();
        continue;
      }
      bool overtaken = false;
      for (int off = 0; off < h.len && !overtaken;) {
        const int n = qel_ring_buffer_copy_held(ring.r, &h, off, got.data() + off);
        if (n < 0) overtaken = true;
        off += n;
        // A receiver that stops reading for a while inside a frame.
        if (id == 3 && frame % 8 == 0 && off == QEL_RING_PIECE)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (overtaken)
        stats[id].overtaken++;
      else
        (check_frame(got.data(), h.len) < 0 ? stats[id].bad : stats[id].whole)++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) readers.emplace_back(reader, i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registered.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(registered.load(), 4);
  StdoutCapture out;
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < 6000; i++) ASSERT_GT(ring.put(i, 8 + rng() % 150000, i % 3 ? 6 : 256), 0);
  done = true;
  for (auto& t : readers) t.join();
  out.text();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(stats[i].bad, 0) << "reader " << i;
    EXPECT_GT(stats[i].whole, 0) << "reader " << i;
  }
}

}  // namespace
