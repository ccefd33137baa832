/*
 * Gives sender tests a receiving end: loopback UDP sockets that take datagrams, and a TCP client
 * that makes requests of the demand service. The encoded stream is made on first use in the shared
 * temporary directory, then served from memory. Both single-datagram and quiet waits are built on
 * collect, so they share its deadline handling. Deadlines use the steady clock, which setting the
 * system time doesn't move.
 */
#include "udp_test_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"
#include "support/temp_dir.h"

namespace udptest {

std::string temp_dir() {
  static qeltest::TempDir dir("qel-udp-test");
  return dir.path();
}

const std::vector<Au>& test_stream() {
  static std::vector<Au> aus = [] {
    const std::string file = temp_dir() + "/x.h264";
    // 4 s at 25 frames/s gives 100 pictures; -bf 0 leaves out B-frames, so decoding order is
    // display order.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 "
        "-f h264 '" + file + "'";
    // An ffmpeg failure is kept too: the static stays empty for the whole process, with no second
    // attempt.
    if (system(cmd.c_str()) != 0) return std::vector<Au>{};
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return h264check::split_access_units(bytes);
  }();
  return aus;
}

Receiver::Receiver() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which makes the kernel pick a free port; getsockname then reads it
  // back.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
}

Receiver::~Receiver() { close(fd_); }

std::vector<std::vector<unsigned char>> Receiver::collect(int ms, size_t max_count) {
  std::vector<std::vector<unsigned char>> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < max_count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd_, POLLIN, 0};
    // A timeout or an interrupted poll returns to the loop head, where the time left is worked out
    // again.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    unsigned char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // An empty datagram (n of 0) is kept, so wait_one can return 0 as distinct from -1.
    if (n >= 0) out.emplace_back(buf, buf + n);
  }
  return out;
}

int Receiver::wait_one(int ms) {
  auto d = collect(ms, 1);
  return d.empty() ? -1 : static_cast<int>(d[0].size());
}

bool Receiver::wait_quiet(int quiet_ms, int max_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  // The deadline is tested only between waits: with quiet_ms 200 and max_ms 1000, a datagram at
  // 990 ms can still lead to true at about 1190 ms.
  while (std::chrono::steady_clock::now() < end)
    if (wait_one(quiet_ms) < 0) return true;
  return false;
}

namespace {

// Connects, sends, and reads what comes back until the service closes.
std::vector<unsigned char> exchange(uint16_t service, const void* bytes, size_t n) {
  std::vector<unsigned char> got;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv = {5, 0};
  // Limits each recv to 5 s, so a service that neither answers nor closes ends the read loop.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(fd, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n)) {
    unsigned char buf[256];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + r);
  }
  close(fd);
  return got;
}

}  // namespace

bool demand(uint16_t service, uint16_t port, uint16_t enable, demand_answer* out) {
  demand_message m{};
  memcpy(m.head.magic, "qel", 3);
  m.head.code = QEL_RQ_CONNECTION;
  m.body.port = port;
  m.body.enable = enable;
  auto got = exchange(service, &m, sizeof m);
  // A reply of another size gives false and leaves *out untouched.
  if (got.size() != sizeof(demand_answer)) return false;
  memcpy(out, got.data(), sizeof *out);
  return true;
}

bool demand_raw(uint16_t service, const void* bytes, size_t n) { return !exchange(service, bytes, n).empty(); }

bool wait_until(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it runs at least once even with ms of 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int run(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out = s;
  // A shell ended by a signal gives -1, the same as a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace udptest
