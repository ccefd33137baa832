// The UDP sender: how a destination is classified and the socket set up, the
// datagrams of a frame, a failing destination beside a working one, the
// stream as ffmpeg records it, on-demand sending with the demand client,
// destination changes, stops and a taken demand port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/udp_sender.h"
#include "support/joined_thread.h"
#include "udp_test_util.h"

using namespace udptest;

namespace {

// A destination table of its own, as the monitor makes it.
struct Table {
  // c points at the members of this object, so a Table must stay where it was built and not be
  // copied. The text is cut at 15 characters, and the zeroed array keeps it terminated. n must not
  // exceed 8, the length of the arrays.
  explicit Table(const char* dest, uint16_t dport, int n = 8) {
    strncpy(ip, dest, sizeof ip - 1);
    udp_port = dport;
    c.network_type = &type;
    c.size = n;
    c.conn_counter = &counter;
    c.ip = ip;
    c.udp_port = &udp_port;
    c.port_table = ports;
    c.dstaddr_table = addrs;
    c.flag_table = flags;
    c.time_table = times;
    c.obj_mutex = &obj_mutex;
    pthread_mutex_init(&c.mutex, nullptr);
  }
  ~Table() { pthread_mutex_destroy(&c.mutex); }
  int32_t type = QEL_MMNP_NET_UDP;
  int counter = 0;
  char ip[16] = {};
  uint16_t udp_port;
  uint16_t ports[8] = {};
  sockaddr_in addrs[8] = {};
  unsigned char flags[8] = {};
  uint32_t times[8] = {};
  pthread_mutex_t obj_mutex = PTHREAD_MUTEX_INITIALIZER;
  conn_client c{};
};

int sockopt_int(int fd, int level, int name) {
  unsigned char b[4] = {};
  // The system may return such an option as one byte or as an int. The length it writes back
  // decides which: one byte is returned as it is, and otherwise the 4 bytes are read as an int.
  socklen_t l = sizeof b;
  getsockopt(fd, level, name, b, &l);
  if (l == 1) return b[0];
  int v;
  memcpy(&v, b, 4);
  return v;
}

// The demand port is a global and is set before the object is created. Each object thus gets a
// free port of its own, which the caller receives through service.
Qel_Mmnp_Object* make_object(const char* ip, uint16_t udp_port, uint16_t* service) {
  *service = free_tcp_port();
  qmn_demand_port = *service;
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = QEL_MMNP_NET_UDP;
  strncpy(p.ip, ip, sizeof p.ip - 1);
  p.udp_port = udp_port;
  p.port = udp_port;
  p.width = 320;
  p.height = 240;
  p.fps = 25;
  return qel_mmnp_create(&p);
}

// The count comes back through setopt, which writes it into n. The -1 shows that nothing was
// written.
int connections(Qel_Mmnp_Object* o) {
  int n = -1;
  qel_mmnp_setopt(o, QEL_MMNP_OPT_CONNNUM, &n, 4);
  return n;
}

// The kernel lists ports in hex: 5004 is searched for as ":138C". The limit on the position keeps
// the match in the address columns at the left, since later columns also have hex digits after a
// colon.
bool udp_port_bound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  std::string line;
  while (std::getline(f, line))
    if (line.find(hex) != std::string::npos && line.find(hex) < 40) return true;
  return false;
}

}  // namespace

TEST(UdpSender, DestinationClassificationAndSocketSetUp) {
  struct Case {
    const char* ip;
    int kind;
    const char* addr;  // entry 0, empty for on demand
  } cases[] = {
      {"192.168.1.255", QEL_MMNP_NET_BROADCAST, "192.168.1.255"},
      {"255.255.255.255", QEL_MMNP_NET_BROADCAST, "255.255.255.255"},
      {"239.1.1.255", QEL_MMNP_NET_MULTICAST, "239.1.1.255"},
      {"224.0.0.1", QEL_MMNP_NET_MULTICAST, "224.0.0.1"},
      {"0.0.0.0", QEL_MMNP_NET_NOCAST, ""},
      {"10.0.0.7", QEL_MMNP_NET_UNICAST, "10.0.0.7"},
      {"240.0.0.1", QEL_MMNP_NET_UNICAST, "240.0.0.1"},
      {"camera", QEL_MMNP_NET_BROADCAST, "255.255.255.255"},  // no address: broadcast, with a warning
      {"", QEL_MMNP_NET_BROADCAST, "255.255.255.255"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ip);
    Table t(k.ip, 5004);
    int fd = socketInit(&t.c);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(k.kind, t.type);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(k.kind == QEL_MMNP_NET_BROADCAST ? 1 : 0, sockopt_int(fd, SOL_SOCKET, SO_BROADCAST));
    if (k.kind == QEL_MMNP_NET_MULTICAST) {
      EXPECT_EQ(20, sockopt_int(fd, IPPROTO_IP, IP_MULTICAST_TTL));
      EXPECT_EQ(0, sockopt_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP));
    }
    if (k.kind == QEL_MMNP_NET_NOCAST) {
      // On demand starts with an empty table, to be filled by receivers that register. For the
      // other kinds the destination itself takes entry 0 and counts as one connection.
      EXPECT_EQ(0, t.counter);
      EXPECT_EQ(0, t.flags[0]);
    } else {
      EXPECT_EQ(1, t.counter);
      EXPECT_EQ(1, t.flags[0]);
      char text[16];
      inet_ntop(AF_INET, &t.addrs[0].sin_addr, text, sizeof text);
      EXPECT_STREQ(k.addr, text);
      EXPECT_EQ(5004, ntohs(t.addrs[0].sin_port));
    }
    close(fd);
  }
}

// Entry 0 (port 0) fails every send; entry 1 must still get every datagram,
// cut into 1316-byte pieces with a shorter last one per frame.
TEST(UdpSender, FramesGoOutInSevenPacketDatagramsAndAFailingEntryStarvesNoOne) {
  Qel_Ring_Buffer* ring = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_TS, nullptr);
  ASSERT_NE(nullptr, ring);
  Table t("127.0.0.1", 0);
  std::atomic<int> quit{0};
  pthread_mutex_t hs_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t hs_cond = PTHREAD_COND_INITIALIZER;
  int ready = 0;
  UdpEnv env = {&hs_mutex, &hs_cond, &quit, &t.c, &ready, ring, &t.obj_mutex};
  pthread_t th;
  ASSERT_EQ(0, pthread_create(&th, nullptr, qmn_udpThrFxn, &env));
  // The sender thread works on locals of this test. The guard stops and joins it even when an
  // ASSERT returns early, before those locals go away.
  qeltest::StopOnExit stopSender([&] {
    quit = 1;
    pthread_join(th, nullptr);
  });
  // The type changes from UDP to unicast when the sender classifies the destination. Waiting for
  // that, and not just for the thread, makes sure entry 0 is filled in before it is copied to
  // entry 1.
  ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&t.type, __ATOMIC_RELAXED) == QEL_MMNP_NET_UNICAST; }, 3000));
  Receiver rx;
  pthread_mutex_lock(&t.c.mutex);
  t.addrs[1] = t.addrs[0];
  t.addrs[1].sin_port = htons(rx.port());
  t.flags[1] = 1;
  pthread_mutex_unlock(&t.c.mutex);

  // 80 TS packets' worth of payload, then a frame of well over 101 datagrams.
  std::vector<int> sizes;
  for (int len : {14000, 150000, 3000}) {
    std::vector<unsigned char> frame(len, 0x11);
    Qel_Mmnp_AvData av{};
    av.type = QEL_MMNP_FRAME_VIDEO;
    av.data = frame.data();
    av.len = len;
    int packed = qel_ring_buffer_putdata(ring, &av);
    ASSERT_GT(packed, 0);
    sizes.push_back(packed);
  }
  std::vector<int> expect;
  for (int packed : sizes) {
    // 1316 is 7 TS packets of 188 bytes. A packed frame of 3196 bytes, for example, must arrive as
    // 1316, 1316 and 564. The offset starts at 0 for every frame, so no datagram holds parts of
    // two frames.
    for (int off = 0; off < packed; off += 1316) expect.push_back(packed - off < 1316 ? packed - off : 1316);
  }
  auto got = rx.collect(5000, expect.size());
  stopSender.now();
  ASSERT_EQ(expect.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(static_cast<size_t>(expect[i]), got[i].size()) << "datagram " << i;
    // Each datagram must start on a packet boundary and stay on it: every 188 bytes there is the
    // TS sync byte 0x47.
    for (size_t k = 0; k < got[i].size(); k += 188) ASSERT_EQ(0x47, got[i][k]);
  }
  EXPECT_GT(sizes[1], 101 * 1316) << "the second frame takes the paced path";
  qel_ring_buffer_close(ring);
}

// Real receivers: ffmpeg records the stream of a publishing object sending
// to 127.0.0.1 and every frame of the recording decodes; then, after a
// change of destination, ffprobe on the live stream sees H.264 on PID 100 at
// 320x240 and 25 frames/s.
TEST(UdpSender, FfmpegRecordsAndFfprobeReadsTheLiveStream) {
  ASSERT_FALSE(test_stream().empty());
  const uint16_t port = free_tcp_port();
  const std::string ts = temp_dir() + "/rec.ts";
  const std::string cmd = "ffmpeg -nostdin -v error -y -analyzeduration 500000 -i 'udp://127.0.0.1:" + std::to_string(port) +
                          "?timeout=10000000' -t 2 -c copy -f mpegts '" + ts + "'";
  std::string rec_out;
  int rec_rc = -1;
  // The recorder is started first and the object only once its port is bound, because datagrams
  // sent to a port without a listener are lost.
  qeltest::JoinedThread rec([&] { rec_rc = run(cmd, &rec_out); });
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }, 10000)) << "ffmpeg does not listen";
  uint16_t service;
  Qel_Mmnp_Object* o = make_object("127.0.0.1", port, &service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  // Waits for ffmpeg to end. Only then may rec_rc and rec_out be read, as the other thread writes
  // them.
  rec.join();
  ASSERT_EQ(0, rec_rc) << rec_out;

  const uint16_t probe_port = free_tcp_port();
  std::string probe;
  qeltest::JoinedThread prober([&] {
    run("ffprobe -v error -analyzeduration 500000 -f mpegts -i 'udp://127.0.0.1:" + std::to_string(probe_port) +
            "?timeout=10000000' -show_entries stream=id,codec_name,width,height,r_frame_rate -of compact",
        &probe);
  });
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(probe_port); }, 10000)) << "ffprobe does not listen";
  // The destination changes while the object is sending. The prober already listens on the new
  // port, so its report shows that the running stream has moved there.
  Qel_Mmnp_UdpDest d{};
  d.size = sizeof d;
  strcpy(d.ip, "127.0.0.1");
  d.port = probe_port;
  ASSERT_EQ(0, qel_mmnp_setopt(o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d));
  prober.join();
  feed.stop();
  EXPECT_EQ(0, qel_mmnp_close(o));
  EXPECT_NE(std::string::npos, probe.find("codec_name=h264|width=320|height=240|id=0x64|r_frame_rate=25/1")) << probe;

  // ffprobe decodes every picture of the recording from its first key frame
  // on (where the recording starts in the group of pictures depends on when
  // the recorder got going) without re-timing it; no error line may come.
  std::string frames, packets;
  ASSERT_EQ(0, run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
                       ts + "'",
                   &frames));
  EXPECT_EQ(std::string::npos, frames.find_first_not_of("0123456789\n")) << frames;
  ASSERT_EQ(0, run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + ts + "'", &packets));
  std::vector<std::string> flags;
  // Splits the output into one entry per packet. Empty lines are dropped, and a last line without
  // a line break still counts.
  for (size_t at = 0, nl; at < packets.size(); at = nl + 1) {
    nl = packets.find('\n', at);
    if (nl == std::string::npos) nl = packets.size();
    if (nl > at) flags.push_back(packets.substr(at, nl - at));
  }
  size_t firstKey = 0;
  while (firstKey < flags.size() && flags[firstKey].find('K') == std::string::npos) firstKey++;
  ASSERT_LT(firstKey, flags.size()) << "no key frame recorded";
  // Pictures before the first key frame cannot be decoded, so they are left out of the comparison:
  // with 50 packets and the first key frame at index 10, exactly 40 pictures must be decoded.
  EXPECT_EQ(atoi(frames.c_str()), static_cast<int>(flags.size() - firstKey)) << packets;
  EXPECT_GE(flags.size() - firstKey, 25u) << "a second of pictures at least";
}

TEST(UdpSender, OnDemandSendsOnlyToRegisteredReceivers) {
  uint16_t service;
  Qel_Mmnp_Object* o = make_object("0.0.0.0", 0, &service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  Receiver rx;
  const std::string client = std::string(QEL_TEST_BUILD_DIR) + "/bin/qel-demand -p " + std::to_string(service) + " ";
  std::string out;
  // Port 0 is refused with result 1, so this request shows that the service answers without
  // registering anyone. It is repeated because the service may not be listening yet.
  ASSERT_TRUE(wait_until([&] { return run(client + "register 0", &out) == 1 && out.find("result=1") != std::string::npos; }, 5000))
      << out;
  EXPECT_LT(rx.wait_one(400), 0) << "nothing is sent before a receiver registers";
  ASSERT_EQ(0, run(client + "register " + std::to_string(rx.port()), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("result=0 mode=2 table=8")) << out;
  EXPECT_GT(rx.wait_one(10000), 0);
  EXPECT_EQ(1, connections(o));
  ASSERT_EQ(0, run(client + "unregister " + std::to_string(rx.port()), &out)) << out;
  // Datagrams sent before the request may still be waiting at the receiver, so the check is for a
  // quiet stretch and not for immediate silence.
  EXPECT_TRUE(rx.wait_quiet(300, 3000)) << "unregistering stops the stream";
  EXPECT_EQ(0, connections(o));
  feed.stop();
  qel_mmnp_close(o);
}

TEST(UdpSender, OptionFiveChangesTheDestinationAndDropsRegisteredReceivers) {
  uint16_t service;
  Qel_Mmnp_Object* o = make_object("0.0.0.0", 0, &service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  Receiver a, b;
  demand_answer ans;
  ASSERT_TRUE(wait_until([&] { return demand(service, a.port(), 1, &ans) && ans.body.result == 0; }, 5000));
  ASSERT_GT(a.wait_one(10000), 0);

  // demand_result is not compared directly: 0 stands for on demand, where removing an unknown
  // receiver answers 4, and any other value for a fixed destination, where the demand service
  // answers 2.
  struct Change {
    const char* ip;
    uint16_t port;
    int connections;
    bool a_gets, b_gets;
    int demand_result;
  } changes[] = {
      {"127.0.0.1", b.port(), 1, false, true, 2},  // on demand -> unicast
      {"0.0.0.0", 0, 0, false, false, 0},          // back to on demand: nobody is registered
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.ip);
    Qel_Mmnp_UdpDest d{};
    d.size = sizeof d;
    strncpy(d.ip, c.ip, sizeof d.ip - 1);
    d.port = c.port;
    ASSERT_EQ(0, qel_mmnp_setopt(o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d));
    ASSERT_TRUE(wait_until([&] { return connections(o) == c.connections; }, 3000));
    // Takes out what was sent before the change, so that the two checks below see only datagrams
    // of the new destination.
    a.wait_quiet(200, 3000);
    b.wait_quiet(200, 3000);
    EXPECT_EQ(c.a_gets, a.wait_one(500) > 0);
    EXPECT_EQ(c.b_gets, b.wait_one(500) > 0);
    // Port 7000 was never registered here, so the request changes nothing and its answer shows
    // only the mode the sender is in.
    ASSERT_TRUE(demand(service, 7000, 0, &ans));
    EXPECT_EQ(c.demand_result == 0 ? 4 : 2, ans.body.result);
  }
  // After the way back to on demand, the table must accept a receiver again and the stream must
  // reach it.
  ASSERT_TRUE(demand(service, b.port(), 1, &ans));
  EXPECT_EQ(0, ans.body.result);
  EXPECT_GT(b.wait_one(10000), 0);
  feed.stop();
  qel_mmnp_close(o);
}
