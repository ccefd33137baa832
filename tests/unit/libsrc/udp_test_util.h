// Helpers of the UDP sender tests: real H.264 access units made by ffmpeg,
// the shared feeder putting them into a publishing object at the frame rate,
// a UDP receiver on loopback, a demand-protocol client and small process
// helpers.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ce/h264_check.h"
#include "libsrc/demand_server.h"
#include "support/feeder.h"
#include "support/free_port.h"

struct Qel_Mmnp_Object;
struct Qel_Ring_Buffer;

namespace udptest {

using Au = h264check::AccessUnit;

// 320x240 at 25 frames/s, an IDR picture every 25 (made once per process).
const std::vector<Au>& test_stream();
std::string temp_dir();  // removed at exit

// Puts the test stream (looped) into a publishing object or a ring at
// `fps`, with hand-off times from the monotonic clock, until stopped.
class Feeder : public qeltest::Feeder {
 public:
  explicit Feeder(Qel_Mmnp_Object* obj, int fps = 25) : qeltest::Feeder(obj, test_stream(), options(fps)) {}
  explicit Feeder(Qel_Ring_Buffer* ring, int fps = 25) : qeltest::Feeder(ring, test_stream(), options(fps)) {}
  void start() { qeltest::Feeder::start(); }

 private:
  static qeltest::FeedOptions options(int fps) {
    qeltest::FeedOptions o;
    o.fps = fps;
    o.width = 320;
    o.height = 240;
    return o;
  }
};

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
class Receiver {
 public:
  Receiver();
  ~Receiver();
  uint16_t port() const { return port_; }
  // Datagrams that arrive within `ms` milliseconds (stops at max_count).
  std::vector<std::vector<unsigned char>> collect(int ms, size_t max_count = SIZE_MAX);
  // Waits up to ms for one datagram; its size, or -1.
  int wait_one(int ms);
  // Reads until `quiet_ms` pass without a datagram (at most `max_ms`); true
  // when the quiet came.
  bool wait_quiet(int quiet_ms, int max_ms);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

using qeltest::free_tcp_port;

// One demand request from 127.0.0.1; false when no reply came.
bool demand(uint16_t service, uint16_t port, uint16_t enable, demand_answer* out);
// Sends raw bytes; true when the service answered anything before closing.
bool demand_raw(uint16_t service, const void* bytes, size_t n);

// Polls cond until true or the deadline passes.
bool wait_until(const std::function<bool()>& cond, int ms);

int run(const std::string& cmd, std::string* out);

}  // namespace udptest
