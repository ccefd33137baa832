// The demand service as a receiver sees it: requests over TCP, the result
// codes, the table size, bad messages, and expiry on an injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "libsrc/demand_server.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/udp_sender.h"
#include "udp_test_util.h"

using namespace udptest;

namespace {

std::atomic<uint32_t> fake_now{1000};
uint32_t fake_clock() { return fake_now.load(); }

// A publishing object in a UDP run with its demand service on a free port.
class DemandRun {
 public:
  DemandRun(const char* ip, uint16_t max_conn, uint16_t udp_port = 0) {
    service = reserved.port();
    qmn_demand_port = service;
    Qel_Mmnp_Params p{};
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_UDP;
    strncpy(p.ip, ip, sizeof p.ip - 1);
    p.udp_port = udp_port;
    p.maxConnNum = max_conn;
    obj = qel_mmnp_create(&p);
    qel_mmnp_start(obj);
    // Ready once the service answers and the sender has classified the
    // destination (a port-0 probe gets 1 on demand, 2 otherwise).
    const int expect = strcmp(ip, "0.0.0.0") == 0 ? 1 : 2;
    demand_answer a;
    up = wait_until([&] { return demand(service, 0, 0, &a) && a.body.result == expect; }, 5000);
  }
  ~DemandRun() { qel_mmnp_close(obj); }
  int connections() {
    int n = -1;
    qel_mmnp_setopt(obj, QEL_MMNP_OPT_CONNNUM, &n, 4);
    return n;
  }
  qeltest::ReservedPort reserved;  // the demand port, held while the run lives
  uint16_t service;
  Qel_Mmnp_Object* obj;
  bool up;
};

struct Step {
  uint16_t port, enable;
  int result, mode, connections;
};

}  // namespace

TEST(DemandProtocol, ResultCodesInOnDemandModeWithAThreeEntryTable) {
  DemandRun run("0.0.0.0", 3);
  ASSERT_TRUE(run.up);
  const Step steps[] = {
      {5000, 1, 0, 2, 1},  // registered
      {5000, 1, 0, 2, 1},  // refreshed, not a second entry
      {5000, 2, 0, 2, 1},  // any non-zero enable refreshes
      {0, 1, 1, 0, 1},     // illegal port
      {6000, 0, 4, 2, 1},  // unregister of an unknown entry
      {5001, 1, 0, 2, 2},
      {5002, 1, 0, 2, 3},  // table full now
      {5003, 1, 3, 2, 3},  // table full, enable 1
      {5003, 2, 3, 2, 3},  // table full, any other non-zero enable too
      {5001, 0, 0, 2, 2},  // unregistered
      {5003, 1, 0, 2, 3},  // takes the freed entry
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "port " << s.port << " enable " << s.enable);
    demand_answer a;
    ASSERT_TRUE(demand(run.service, s.port, s.enable, &a));
    EXPECT_EQ(0, memcmp(a.head.magic, "qel", 3));
    EXPECT_EQ(QEL_RS_CONNECTION, a.head.code);
    EXPECT_EQ(20, a.body.size);
    EXPECT_EQ(s.result, a.body.result);
    EXPECT_EQ(s.mode, a.body.mode);
    EXPECT_EQ(3, a.body.table_size);
    EXPECT_EQ(s.connections, run.connections());
  }
}

TEST(DemandProtocol, TableSizeAndFixedDestinationAnswers) {
  struct Case {
    const char* ip;
    uint16_t max_conn;
    int table, result;
  } cases[] = {
      {"0.0.0.0", 0, 8, 0},     // 0 gives eight entries
      {"127.0.0.1", 9, 8, 2},   // above 8 gives eight; fixed destination: not on demand
      {"239.1.1.1", 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    DemandRun run(c.ip, c.max_conn, 5999);
    ASSERT_TRUE(run.up);
    demand_answer a;
    ASSERT_TRUE(demand(run.service, 5000, 1, &a));
    EXPECT_EQ(c.result, a.body.result);
    EXPECT_EQ(c.table, a.body.table_size);
    EXPECT_EQ(c.result == 0 ? 2 : 0, a.body.mode);
  }
}

TEST(DemandProtocol, BadMessagesAreDroppedWithoutReply) {
  DemandRun run("0.0.0.0", 8);
  ASSERT_TRUE(run.up);
  demand_message m{};
  memcpy(m.head.magic, "qel", 3);
  m.head.code = QEL_RQ_CONNECTION;
  m.body.port = 5000;
  m.body.enable = 1;
  EXPECT_FALSE(demand_raw(run.service, &m, 19)) << "19 bytes";
  demand_message other = m;
  other.head.code = 0xF7;
  EXPECT_FALSE(demand_raw(run.service, &other, sizeof other)) << "code 0xF7";
  demand_message sync = m;
  memcpy(sync.head.magic, "qex", 3);
  EXPECT_FALSE(demand_raw(run.service, &sync, sizeof sync)) << "bad sync";
  EXPECT_EQ(0, run.connections());
  demand_answer a;
  ASSERT_TRUE(demand(run.service, 5000, 1, &a)) << "the service goes on";
  EXPECT_EQ(0, a.body.result);
}

// A request is answered only after the service has checked the entries'
// ages; two answered requests after a clock change prove the check ran.
TEST(DemandProtocol, EntriesExpireAfterSixtySecondsWithoutRefreshOnTheMonotonicClock) {
  qmn_clock = fake_clock;
  fake_now = 1000;
  DemandRun run("0.0.0.0", 8);
  ASSERT_TRUE(run.up);
  demand_answer a;
  auto poke = [&] {
    ASSERT_TRUE(demand(run.service, 0, 1, &a));
    ASSERT_TRUE(demand(run.service, 0, 1, &a));
  };
  ASSERT_TRUE(demand(run.service, 5000, 1, &a));
  ASSERT_TRUE(demand(run.service, 5001, 1, &a));
  EXPECT_EQ(2, run.connections());
  fake_now = 1030;
  ASSERT_TRUE(demand(run.service, 5000, 1, &a));  // refresh of 5000 only
  fake_now = 1060;
  poke();
  EXPECT_EQ(2, run.connections()) << "60 s is not yet more than 60 s";
  fake_now = 1061;
  poke();
  EXPECT_EQ(1, run.connections()) << "5001 expired, 5000 was refreshed at 1030";
  fake_now = 1091;
  poke();
  EXPECT_EQ(0, run.connections());
  ASSERT_TRUE(demand(run.service, 5001, 0, &a));
  EXPECT_EQ(4, a.body.result) << "an expired entry is no longer listed";
  qmn_clock = qmn_monotonic_seconds;
}
