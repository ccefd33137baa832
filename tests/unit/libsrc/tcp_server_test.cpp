#include "libsrc/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

// A connected loopback pair: the server's end, accepted on the servers' own
// listener (its send buffer fixed, as the servers have it), and the
// client's, with a small receive buffer so that a client that does not read
// fills up soon.
struct Pair {
  UniqueFd server, client;
  Pair() {
    UniqueFd l(qmn_stream_listen(0, 1));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!l || getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server.reset(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Fills the buffers between the two ends with plain sends until they take
  // nothing more and the client's end has stopped taking data.
  void fill() {
    std::vector<unsigned char> b(65536);
    int unread = -1, quiet = 0;
    for (int round = 0; round < 500 && quiet < 5; round++) {
      bool took = false;
      while (send(server.get(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
      int now = 0;
      ioctl(client.get(), FIONREAD, &now);
      quiet = took || now != unread ? 0 : quiet + 1;
      unread = now;
      usleep(10000);
    }
  }
};

StreamStall watch(int limit_ms) {
  StreamStall st;
  qmn_stall_start(&st, 1);
  st.limit_ms = limit_ms;
  return st;
}

TEST(TcpServer, ClientThatTakesNothingStallsAndIsSetToBeReset) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  std::vector<unsigned char> bytes(16 << 20);
  StreamStall st = watch(300);
  const ssize_t r = qmn_send_watched(p.server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, &st, -1);
  EXPECT_GE(r, 0);
  EXPECT_LT(static_cast<size_t>(r), bytes.size());
  EXPECT_TRUE(st.stalled);
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
  // Once stalled it stays so: nothing more is sent.
  EXPECT_EQ(qmn_send_watched(p.server.get(), bytes.data(), 1, MSG_NOSIGNAL, &st, -1), 0);
}

TEST(TcpServer, ClientThatReadsSlowlyGetsEverything) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    unsigned char b[4096];
    for (ssize_t r; (r = recv(p.client.get(), b, sizeof b, 0)) > 0;) {
      got += static_cast<size_t>(r);
      usleep(2000);
    }
  });
  std::vector<unsigned char> bytes(4 << 20);
  // Far slower than the socket could go, and never idle for the limit.
  StreamStall st = watch(5000);
  EXPECT_EQ(send_package(p.server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, &st),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_FALSE(st.stalled);
  shutdown(p.server.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(got.load(), bytes.size());
}

TEST(TcpServer, ClientIdleLongerThanTheStallTimeKeepsItsPlace) {
  // Nothing to send for longer than the limit (a stream that pauses), then
  // a frame the client reads after a moment: it has not stalled, for nothing
  // waited for it meanwhile. A local socket pair's queue empties only as the
  // client reads, as a network's does only as the client's acknowledgements
  // come in (over loopback TCP they come at once).
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd server(sv[0]), client(sv[1]);
  StreamStall st = watch(300);
  usleep(500000);
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    usleep(100000);
    unsigned char b[4096];
    for (ssize_t r; (r = recv(client.get(), b, sizeof b, 0)) > 0;) got += static_cast<size_t>(r);
  });
  std::vector<unsigned char> bytes(1 << 20);
  EXPECT_EQ(send_package(server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, &st),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_FALSE(st.stalled);
  shutdown(server.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(got.load(), bytes.size());
}

TEST(TcpServer, FirstByteWaitAndFailures) {
  // Buffers full: a piece none of which goes out within the first-byte wait
  // comes back unsent, with the client not (yet) stalled.
  Pair full;
  ASSERT_TRUE(full.server && full.client);
  full.fill();
  StreamStall st = watch(60000);
  unsigned char piece[8192] = {};
  EXPECT_EQ(qmn_send_watched(full.server.get(), piece, sizeof piece, MSG_NOSIGNAL, &st, 200), 0);
  EXPECT_FALSE(st.stalled);
  // The client gone: the send fails.
  Pair gone;
  ASSERT_TRUE(gone.server && gone.client);
  gone.client.reset();
  StreamStall st2 = watch(60000);
  ssize_t r = 0;
  for (int i = 0; i < 100 && r >= 0; i++)
    r = qmn_send_watched(gone.server.get(), piece, sizeof piece, MSG_NOSIGNAL, &st2, -1);
  EXPECT_EQ(r, -1);
}

TEST(TcpServer, StallTimeSetting) {
  // {value of QEL_STREAM_STALL_TIMEOUT (nullptr: unset), seconds}
  struct { const char* value; int seconds; } cases[] = {
      {nullptr, 10}, {"3", 3}, {"3600", 3600}, {"0", 10}, {"3601", 10}, {"-2", 10}, {"5s", 10}, {"", 10},
  };
  for (auto& c : cases) {
    if (c.value) setenv("QEL_STREAM_STALL_TIMEOUT", c.value, 1);
    else unsetenv("QEL_STREAM_STALL_TIMEOUT");
    EXPECT_EQ(qmn_stall_timeout_s(), c.seconds) << (c.value ? c.value : "unset");
  }
  unsetenv("QEL_STREAM_STALL_TIMEOUT");
}

}  // namespace
