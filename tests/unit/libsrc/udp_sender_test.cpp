// The UDP sender: how a destination is classified and the socket set up, the
// datagrams of a frame, a failing destination beside a working one, the
// stream as ffmpeg records it, on-demand sending with the demand client,
// destination changes, stops and a taken demand port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/udp_sender.h"
#include "support/in_child.h"
#include "support/joined_thread.h"
#include "udp_test_util.h"

using namespace udptest;

namespace {

// A destination table of its own, as the monitor makes it.
struct Table {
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

// qmn_udpThrFxn on a ring and a table of its own, as the monitor starts it.
// before_join runs once the stop flag is set (to free a send stuck in a queue).
struct SenderThread {
  SenderThread(Qel_Ring_Buffer* ring, Table& t, std::function<void()> before_join = nullptr)
      : env{&hs_mutex, &hs_cond, &quit, &t.c, &ready, ring, &t.obj_mutex}, before_join_(std::move(before_join)) {
    started = pthread_create(&th, nullptr, qmn_udpThrFxn, &env) == 0;
  }
  ~SenderThread() { stop(); }
  void stop() {
    if (!started) return;
    started = false;
    quit = 1;
    if (before_join_) before_join_();
    pthread_join(th, nullptr);
  }
  std::atomic<int> quit{0};
  pthread_mutex_t hs_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t hs_cond = PTHREAD_COND_INITIALIZER;
  int ready = 0;
  UdpEnv env;
  pthread_t th{};
  bool started = false;
  std::function<void()> before_join_;
};

int sockopt_int(int fd, int level, int name) {
  unsigned char b[4] = {};
  socklen_t l = sizeof b;
  getsockopt(fd, level, name, b, &l);
  if (l == 1) return b[0];
  int v;
  memcpy(&v, b, 4);
  return v;
}

// service: the demand port, a ReservedPort's that the caller holds.
Qel_Mmnp_Object* make_object(const char* ip, uint16_t udp_port, uint16_t service) {
  qmn_demand_port = service;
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

int connections(Qel_Mmnp_Object* o) {
  int n = -1;
  qel_mmnp_setopt(o, QEL_MMNP_OPT_CONNNUM, &n, 4);
  return n;
}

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
  SenderThread sender(ring, t);
  ASSERT_TRUE(sender.started);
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
    for (int off = 0; off < packed; off += 1316) expect.push_back(packed - off < 1316 ? packed - off : 1316);
  }
  auto got = rx.collect(5000, expect.size());
  sender.stop();
  ASSERT_EQ(expect.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(static_cast<size_t>(expect[i]), got[i].size()) << "datagram " << i;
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
  qeltest::JoinedThread rec([&] { rec_rc = run(cmd, &rec_out); });
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }, 10000)) << "ffmpeg does not listen";
  const qeltest::ReservedPort service_port;
  const uint16_t service = service_port.port();
  Qel_Mmnp_Object* o = make_object("127.0.0.1", port, service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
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
  for (size_t at = 0, nl; at < packets.size(); at = nl + 1) {
    nl = packets.find('\n', at);
    if (nl == std::string::npos) nl = packets.size();
    if (nl > at) flags.push_back(packets.substr(at, nl - at));
  }
  size_t firstKey = 0;
  while (firstKey < flags.size() && flags[firstKey].find('K') == std::string::npos) firstKey++;
  ASSERT_LT(firstKey, flags.size()) << "no key frame recorded";
  EXPECT_EQ(atoi(frames.c_str()), static_cast<int>(flags.size() - firstKey)) << packets;
  EXPECT_GE(flags.size() - firstKey, 25u) << "a second of pictures at least";
}

TEST(UdpSender, OnDemandSendsOnlyToRegisteredReceivers) {
  const qeltest::ReservedPort service_port;
  const uint16_t service = service_port.port();
  Qel_Mmnp_Object* o = make_object("0.0.0.0", 0, service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  Receiver rx;
  const std::string client = std::string(QEL_TEST_BUILD_DIR) + "/bin/qel-demand -p " + std::to_string(service) + " ";
  std::string out;
  ASSERT_TRUE(wait_until([&] { return run(client + "register 0", &out) == 1 && out.find("result=1") != std::string::npos; }, 5000))
      << out;
  EXPECT_LT(rx.wait_one(400), 0) << "nothing is sent before a receiver registers";
  ASSERT_EQ(0, run(client + "register " + std::to_string(rx.port()), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("result=0 mode=2 table=8")) << out;
  EXPECT_GT(rx.wait_one(10000), 0);
  EXPECT_EQ(1, connections(o));
  ASSERT_EQ(0, run(client + "unregister " + std::to_string(rx.port()), &out)) << out;
  EXPECT_TRUE(rx.wait_quiet(300, 3000)) << "unregistering stops the stream";
  EXPECT_EQ(0, connections(o));
  feed.stop();
  qel_mmnp_close(o);
}

TEST(UdpSender, OptionFiveChangesTheDestinationAndDropsRegisteredReceivers) {
  const qeltest::ReservedPort service_port;
  const uint16_t service = service_port.port();
  Qel_Mmnp_Object* o = make_object("0.0.0.0", 0, service);
  ASSERT_EQ(0, qel_mmnp_start(o));
  Feeder feed(o);
  feed.start();
  Receiver a, b;
  demand_answer ans;
  ASSERT_TRUE(wait_until([&] { return demand(service, a.port(), 1, &ans) && ans.body.result == 0; }, 5000));
  ASSERT_GT(a.wait_one(10000), 0);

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
    a.wait_quiet(200, 3000);
    b.wait_quiet(200, 3000);
    EXPECT_EQ(c.a_gets, a.wait_one(500) > 0);
    EXPECT_EQ(c.b_gets, b.wait_one(500) > 0);
    ASSERT_TRUE(demand(service, 7000, 0, &ans));
    EXPECT_EQ(c.demand_result == 0 ? 4 : 2, ans.body.result);
  }
  ASSERT_TRUE(demand(service, b.port(), 1, &ans));
  EXPECT_EQ(0, ans.body.result);
  EXPECT_GT(b.wait_one(10000), 0);
  feed.stop();
  qel_mmnp_close(o);
}

namespace {

// A UDP socket on 127.0.0.1 with room for everything a test sends to it.
struct BigReceiver {
  BigReceiver() {
    int big = 64 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  // Takes every datagram waiting now.
  void drain() {
    unsigned char b[65536];
    ssize_t n;
    while ((n = recv(fd.get(), b, sizeof b, MSG_DONTWAIT)) > 0) datagrams.emplace_back(b, b + n);
  }
  UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  std::vector<std::vector<unsigned char>> datagrams;
};

// What a receiver got, packet by packet. Every frame's payload is one byte
// value of its own. Every datagram must be whole TS packets with their sync
// bytes; the video packets of one frame (one or more PES packets) must come
// as one run that begins with the frame's first packet, in continuity order,
// and never again later.
// An abandoned frame only ends its run early.
struct TsWalk {
  std::vector<int> runs;  // frame values in the order they came
  std::vector<int> run_packets;
  std::string fault;
  explicit TsWalk(const std::vector<std::vector<unsigned char>>& datagrams) {
    int last_cc = -1;
    bool seen[256] = {};
    for (size_t d = 0; d < datagrams.size() && fault.empty(); d++) {
      const auto& g = datagrams[d];
      const std::string where = " in datagram " + std::to_string(d);
      if (g.empty() || g.size() % 188 || g.size() > 1316) {
        fault = "a datagram of " + std::to_string(g.size()) + " bytes" + where;
        break;
      }
      for (size_t off = 0; off < g.size() && fault.empty(); off += 188) {
        const unsigned char* p = &g[off];
        if (p[0] != 0x47) {
          fault = "no sync byte" + where;
          break;
        }
        if (((p[1] & 0x1F) << 8 | p[2]) != 100 || !(p[3] & 0x10)) continue;
        const bool start = p[1] & 0x40;
        size_t body = 4;
        if (p[3] & 0x20) body += 1 + p[4];
        if (start && body + 9 <= 188) body += 9 + p[body + 8];  // the PES header
        if (body >= 188) continue;
        const int value = p[body];
        for (size_t i = body; i < 188; i++)
          if (p[i] != value) fault = "a packet with bytes of two frames" + where;
        const int cc = p[3] & 0x0F;
        if (runs.empty() || value != runs.back()) {
          if (!start) fault = "the bytes of frame " + std::to_string(value) + " without its start" + where;
          else if (seen[value]) fault = "the bytes of frame " + std::to_string(value) + " a second time" + where;
          seen[value] = true;
          runs.push_back(value);
          run_packets.push_back(0);
        } else if (cc != ((last_cc + 1) & 0x0F)) {
          fault = "a continuity gap inside frame " + std::to_string(value) + where;
        }
        last_cc = cc;
        run_packets.back()++;
      }
    }
  }
};

// The most bytes queued on any UDP socket of this network namespace (the
// sender's is the only one that sends).
long send_queue() {
  std::ifstream f("/proc/net/udp");
  std::string line;
  long most = 0;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues;
    in >> sl >> local >> remote >> st >> queues;
    most = std::max(most, strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16));
  }
  return most;
}

// Datagrams this network namespace's receivers lost for want of room.
long receive_buffer_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return atol(value.c_str());
  }
  return -1;
}

}  // namespace

// The sender's socket is stuck inside a large frame (the loopback queue lets
// a trickle out) while the writer laps the ring twice. Once the queue moves
// again, the receiver gets only whole, intact datagrams: the held frame stops
// at a datagram boundary and the frames after it follow.
TEST(UdpSender, AFrameOvertakenWhileItsSendIsStuckIsAbandonedAtADatagram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  in_child([] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET));
    // Loopback delivers each datagram on the processor that sent it: with
    // the sender, the queue and its timer on one processor they cannot
    // overtake one another on the way.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    ASSERT_EQ(0, system("ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 100000000"));
    Qel_Ring_Buffer* ring = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_TS, nullptr);
    ASSERT_NE(nullptr, ring);
    BigReceiver rx;
    Table t("127.0.0.1", rx.port);
    SenderThread sender(ring, t, [] { EXPECT_EQ(0, system("tc qdisc del dev lo root")); });
    ASSERT_TRUE(sender.started);
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&t.type, __ATOMIC_RELAXED) == QEL_MMNP_NET_UNICAST; }, 3000));

    int frames = 0;
    auto put = [&](int len) {
      std::vector<unsigned char> frame(static_cast<size_t>(len), static_cast<unsigned char>(++frames));
      Qel_Mmnp_AvData av{};
      av.type = QEL_MMNP_FRAME_VIDEO;
      av.data = frame.data();
      av.len = len;
      return qel_ring_buffer_putdata(ring, &av);
    };
    auto taken = [&] {
      ScopedLock lock(&ring->lock);
      return ring->video.reader_count[0] == ring->video.count;
    };
    // Larger than the socket's send buffer: its send cannot end while the
    // queue holds everything.
    const int held = put(3000000);
    ASSERT_GT(held, 0);
    ASSERT_TRUE(wait_until(taken, 5000)) << "the sender takes the frame";
    ASSERT_TRUE(wait_until([&] { return send_queue() > 1000000; }, 10000))
        << "the sender's socket fills up";
    const long lap = QEL_RING_DEFAULT_SIZE - QEL_RING_TAIL;
    for (long written = 0; written < 2 * lap + held;) {
      const int n = put(80000);
      ASSERT_GT(n, 0);
      written += n;
    }
    // The queue lets the datagrams out again.
    ASSERT_EQ(0, system("tc qdisc change dev lo root tbf rate 100mbit burst 16000 limit 100000000"));
    // Frames put from now on reach the receiver after the held one.
    const int before = frames;
    ASSERT_TRUE(wait_until(
        [&] {
          if (frames - before < 20) put(40000);
          rx.drain();
          const TsWalk w(rx.datagrams);
          return w.runs.size() >= 4 || !w.fault.empty();
        },
        20000))
        << "frames after the held one arrive";
    ASSERT_LT(frames, 256) << "every frame has a value of its own";
    // What came so far (the stop empties the queue, cutting what it holds).
    TsWalk w(rx.datagrams);
    EXPECT_EQ(0, receive_buffer_errors()) << "datagrams lost on the way";
    EXPECT_EQ("", w.fault);
    ASSERT_FALSE(w.runs.empty());
    EXPECT_EQ(1, w.runs[0]) << "the held frame comes first";
    EXPECT_LT(w.run_packets[0] * 184, held) << "the held frame was abandoned";
    sender.stop();
    qel_ring_buffer_close(ring);
  });
}
