// Puts H.264 access units into a publishing object, or straight into a
// frame ring, as the encoder's writer thread does: from a thread of its own,
// paced on the monotonic clock at a frame rate, with hand-off times exactly
// one frame interval apart.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/test_media.h"

struct Qel_Mmnp_Object;
struct Qel_Ring_Buffer;

namespace qeltest {

struct FeedOptions {
  int fps = 25;
  int width = 0, height = 0;      // given in every record
  bool loop = true;               // the units over and over until stopped; false: once
  bool stamps_from_zero = false;  // hand-off times from 0, not from the monotonic clock's start
  // Called right before each put, with the unit's index.
  std::function<void(size_t unit)> before_put;
};

class Feeder {
 public:
  Feeder(Qel_Mmnp_Object* obj, const std::vector<TestAu>& aus, FeedOptions opt)
      : obj_(obj), aus_(aus), opt_(std::move(opt)) {}
  Feeder(Qel_Ring_Buffer* ring, const std::vector<TestAu>& aus, FeedOptions opt)
      : ring_(ring), aus_(aus), opt_(std::move(opt)) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() { stop(); }
  // Starts the feeding thread; the first unit goes at t0.
  void start(std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now());
  // Stops it (at once when it loops) and waits for it.
  void stop();
  // Waits until a run that does not loop has put every unit.
  void join();
  int frames() const { return frames_.load(); }
  long bytes() const { return bytes_.load(); }  // packed bytes the ring took

 private:
  Qel_Mmnp_Object* obj_ = nullptr;
  Qel_Ring_Buffer* ring_ = nullptr;
  const std::vector<TestAu>& aus_;
  FeedOptions opt_;
  std::atomic<bool> run_{false};
  std::atomic<int> frames_{0};
  std::atomic<long> bytes_{0};
  std::thread t_;
};

}  // namespace qeltest
