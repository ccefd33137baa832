// The monitor as the encoder sees it through the interface: which network
// types run a sender, how a run ends, and what a taken demand port does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/udp_sender.h"
#include "udp_test_util.h"

using namespace udptest;

namespace {

// The ports of one publishing object, held until the test has done with it:
// a port that is only free when chosen can be taken by another process
// before the sender binds it, and the run would then end by itself.
struct Ports {
  qeltest::ReservedPort demand, service;
};

Qel_Mmnp_Object* make(const Ports& ports, int type, const char* ip, uint16_t udp_port) {
  qmn_demand_port = ports.demand.port();
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = type;
  strncpy(p.ip, ip, sizeof p.ip - 1);
  p.udp_port = udp_port;
  // A port above 1024 serves as the TCP, c1 and RTSP port as it is: the
  // defaults (1234, 8554) may be taken on the host that runs the tests.
  p.port = ports.service.port();
  p.video_enable = 1;
  p.fps = 25;
  return qel_mmnp_create(&p);
}

bool can_listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

// The RTSP run's server exists (its handles are in the object).
bool rtsp_server_up(Qel_Mmnp_Object* o) {
  pthread_mutex_lock(&o->mutex);
  bool set = o->rtspenv != nullptr;
  pthread_mutex_unlock(&o->mutex);
  return set;
}

}  // namespace

// Every sender runs until the stop (the RTMP stand-in idles); an unknown
// type ends the monitor by itself with -1, so the stop finds nothing to join.
TEST(Monitor, NetworkTypesAndHowTheirRunsEnd) {
  struct Case {
    int type;
    bool ends_by_itself;
    int stop_result;
  } cases[] = {
      {QEL_MMNP_NET_TCP, false, 0}, {QEL_MMNP_NET_C1, false, 0}, {QEL_MMNP_NET_RTSP, false, 0},
      {QEL_MMNP_NET_RTMP, false, 0}, {9, true, 1}, {-1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Ports ports;
    Qel_Mmnp_Object* o = make(ports, c.type, "", 0);
    ASSERT_NE(nullptr, o);
    ASSERT_EQ(0, qel_mmnp_start(o));
    if (c.ends_by_itself) {
      EXPECT_TRUE(wait_until([&] { return o->monitor_state.load() == 2; }, 5000));
    } else {
      EXPECT_EQ(1, o->monitor_state.load());
    }
    EXPECT_EQ(c.stop_result, qel_mmnp_stop(o));
    EXPECT_EQ(2, o->monitor_state.load());
    qel_mmnp_close(o);
  }
}

TEST(Monitor, RtspRunEndedByStopFreesTheChannelsAndLaterPutsFindNone) {
  Ports ports;
  Qel_Mmnp_Object* o = make(ports, QEL_MMNP_NET_RTSP, "", 0);
  ASSERT_EQ(0, qel_mmnp_start(o));
  ASSERT_TRUE(wait_until([&] { return rtsp_server_up(o); }, 3000));
  EXPECT_EQ(0, qel_mmnp_stop(o));
  EXPECT_EQ(nullptr, o->rtspenv);
  EXPECT_EQ(nullptr, o->prtspchannel[0]);
  unsigned char frame[16] = {0, 0, 0, 1, 0x41};
  Qel_Mmnp_AvData av{};
  av.type = QEL_MMNP_FRAME_VIDEO;
  av.data = frame;
  av.len = sizeof frame;
  EXPECT_EQ(-QEL_MMNP_RET_ERROR_NOCHANNEL, qel_mmnp_putdata_tolib(o, &av));
  qel_mmnp_close(o);
}

namespace {
Qel_Mmnp_Object* g_stopped = nullptr;
void (*g_wake)() = nullptr;
// The stop's wake-up of the RTSP loop, after which the stopping thread is
// held up until the run has ended (as a loaded machine may do).
void wake_then_lag() {
  if (g_wake) g_wake();
  wait_until([] { return g_stopped->monitor_state.load() == 2; }, 5000);
}
}  // namespace

// The stop's result does not hang on how fast the run ends after it: a
// stopping thread that is overtaken by the end of the run still joins the
// monitor and gives its result.
TEST(Monitor, AStopOvertakenByTheEndOfTheRunGivesTheMonitorsResult) {
  Ports ports;
  Qel_Mmnp_Object* o = make(ports, QEL_MMNP_NET_RTSP, "", 0);
  ASSERT_EQ(0, qel_mmnp_start(o));
  ASSERT_TRUE(wait_until([&] { return rtsp_server_up(o); }, 3000));
  void (*const saved)() = qmn_rtsp_hooks.stopping;
  g_stopped = o;
  g_wake = saved;
  qmn_rtsp_hooks.stopping = wake_then_lag;
  EXPECT_EQ(0, qel_mmnp_stop(o));
  qmn_rtsp_hooks.stopping = saved;
  EXPECT_EQ(2, o->monitor_state.load());
  qel_mmnp_close(o);
}

// A stop in the middle of a UDP run ends the demand service and the sender;
// the demand port is free again afterwards.
TEST(Monitor, StopDuringAUdpRunEndsBothThreads) {
  Receiver rx;
  Ports ports;
  Qel_Mmnp_Object* o = make(ports, QEL_MMNP_NET_UDP, "127.0.0.1", rx.port());
  const uint16_t service = qmn_demand_port.load();
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  ASSERT_GT(rx.wait_one(10000), 0);
  EXPECT_FALSE(can_listen(service));
  EXPECT_EQ(0, qel_mmnp_stop(o));
  EXPECT_EQ(2, o->monitor_state.load());
  EXPECT_TRUE(can_listen(service));
  EXPECT_TRUE(rx.wait_quiet(300, 3000));
  feed.stop();
  qel_mmnp_close(o);
}

// Without its demand port a UDP run does not start: the output stops even
// for a fixed destination, and the monitor ends by itself.
TEST(Monitor, TakenDemandPortStopsTheUdpOutput) {
  Receiver rx;
  Ports ports;
  Qel_Mmnp_Object* o = make(ports, QEL_MMNP_NET_UDP, "127.0.0.1", rx.port());
  // SO_REUSEADDR to share the port with its reservation; once it listens,
  // the service cannot bind it.
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(qmn_demand_port.load());
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(blocker, 1));
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  EXPECT_TRUE(wait_until([&] { return o->monitor_state.load() == 2; }, 5000));
  EXPECT_LT(rx.wait_one(500), 0);
  EXPECT_EQ(1, qel_mmnp_stop(o)) << "a sender ended the run";
  feed.stop();
  qel_mmnp_close(o);
  close(blocker);
}
