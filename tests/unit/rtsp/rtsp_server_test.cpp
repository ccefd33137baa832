// The RTSP server driven from outside through sockets, as a player would,
// with the event loop on its own thread and a clock the test can move on.
#include "rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/mono_clock.h"
#include "rtsp_test_support.h"
#include "support/rtsp_client.h"

namespace {

std::atomic<int64_t> gClockOffset{0};
int64_t testClock() { return qel_mono_us() + gClockOffset.load(); }

class TestVideoSubsession : public OnDemandServerMediaSubsession {
 public:
  TestVideoSubsession(UsageEnvironment& env, size_t keyFrameSize)
      : OnDemandServerMediaSubsession(env, True), fKeySize(keyFrameSize) {}
  std::atomic<int> fStreamSources{0};
  std::atomic<bool> fFailSources{false};

 protected:
  FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override {
    estBitrate = 8000;
    if (clientSessionId != 0) {
      if (fFailSources) return nullptr;
      ++fStreamSources;
    }
    std::vector<std::vector<uint8_t>> frames = {
        concat({withStartCode(testSps()), withStartCode(testPps()), nal(0x65, fKeySize)})};
    for (int i = 0; i < 9; ++i) frames.push_back(nal(0x41, 2000));
    return new RateFramer(envir(), new FrameListSource(envir(), frames, 10000, true), 100);
  }
  RTPSink* createNewRTPSink(Groupsock* gs, unsigned char pt, FramedSource*) override {
    OutPacketBuffer::maxSize = 524288;
    return H264VideoRTPSink::createNew(envir(), gs, pt);
  }

 private:
  size_t fKeySize;
};

struct Query {
  RTSPServer* server;
  std::atomic<int> sessions{-1};
  std::atomic<int> asked{0}, answered{0};
};
void answerQuery(void* p) {
  auto* q = static_cast<Query*>(p);
  q->sessions = static_cast<int>(q->server->numClientSessions());
  q->answered = q->asked.load();
}

class RTSPServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(50000); }
  void start(size_t keyFrameSize) {
    gClockOffset = 0;
    sched_ = BasicTaskScheduler::createNew(10000, testClock);
    env_ = BasicUsageEnvironment::createNew(*sched_);
    server_ = RTSPServer::createNew(*env_, Port(0), nullptr, 65);
    ASSERT_NE(server_, nullptr) << env_->getResultMsg();
    port_ = server_->ourPort().num();
    sms_ = ServerMediaSession::createNew(*env_, "webcam", nullptr, "Session from /videostream");
    video_ = new TestVideoSubsession(*env_, keyFrameSize);
    sms_->addSubsession(video_);
    server_->addServerMediaSession(sms_);
    query_.server = server_;
    trigger_ = sched_->createEventTrigger(answerQuery);
  }
  void run() {
    loop_ = std::thread([this] { sched_->doEventLoop(&stop_); });
  }
  void TearDown() override {
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);  // the loop's thread watches it
    if (loop_.joinable()) loop_.join();
    server_->deleteServerMediaSession(sms_);
    Medium::close(server_);
    EXPECT_TRUE(env_->reclaim());
    delete sched_;
  }
  // The number of client sessions, read on the loop's thread.
  int sessions() {
    int n = ++query_.asked;
    sched_->triggerEvent(trigger_, &query_);
    int64_t deadline = qel_mono_ms() + 5000;
    while (query_.answered < n && qel_mono_ms() < deadline) std::this_thread::yield();
    return query_.sessions;
  }
  std::string url(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path; }

  BasicTaskScheduler* sched_ = nullptr;
  UsageEnvironment* env_ = nullptr;
  RTSPServer* server_ = nullptr;
  ServerMediaSession* sms_ = nullptr;
  TestVideoSubsession* video_ = nullptr;
  uint16_t port_ = 0;
  char stop_ = 0;
  std::thread loop_;
  Query query_;
  EventTriggerId trigger_ = 0;
};

using Reply = qeltest::RtspClient::Reply;

// A connection whose requests carry only the headers a test gives.
class Client : public qeltest::RtspClient {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0) : RtspClient(port, rcvbuf) {}
  void send(const std::string& text) { ASSERT_TRUE(RtspClient::send(text)); }
  // Interleaved frames of `channel` that arrive within timeoutMs (after any
  // reply text already read), appended to out.
  void readInterleaved(uint8_t channel, int timeoutMs, std::vector<std::vector<uint8_t>>& out) {
    std::string buf = takeBuffered();
    const int64_t end = qel_mono_ms() + timeoutMs;
    for (;;) {
      while (buf.size() >= 4 && buf[0] == '$') {
        const size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
        if (buf.size() < 4 + len) break;
        if (static_cast<uint8_t>(buf[1]) == channel) out.emplace_back(buf.begin() + 4, buf.begin() + 4 + len);
        buf.erase(0, 4 + len);
      }
      if (!buf.empty() && buf[0] != '$') buf.erase(0, buf.find('$'));  // reply text
      const int64_t left = end - qel_mono_ms();
      if (left <= 0) return;
      pollfd p{fd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) return;
      char tmp[65536];
      ssize_t n = recv(fd(), tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
};

// A UDP port pair of the client's own, for RTP and RTCP.
struct UdpPair {
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  UdpPair() {
    for (uint16_t p = 42000; p < 60000 && port == 0; p += 2) {
      rtp = bindTo(p);
      rtcp = rtp >= 0 ? bindTo(p + 1) : -1;
      if (rtp >= 0 && rtcp >= 0) port = p;
      else {
        if (rtp >= 0) close(rtp);
        rtp = -1;
      }
    }
  }
  ~UdpPair() {
    close(rtp);
    close(rtcp);
  }
  static int bindTo(uint16_t p) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Waits for an RTP packet of our stream arriving after any already queued.
  bool freshPacket(int timeoutMs = 5000) {
    char b[2048];
    while (recv(rtp, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    pollfd p{rtp, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    ssize_t n = recv(rtp, b, sizeof b, 0);
    return n >= 12 && (b[0] & 0xC0) == 0x80;
  }
  std::string transport(const char* extra = "") const {
    return "Transport: RTP/AVP;unicast;" + std::string(extra) + "client_port=" + std::to_string(port) + "-" +
           std::to_string(port + 1) + "\r\n";
  }
};

std::string sessionOf(const Reply& r) {
  auto it = r.headers.find("Session");
  return it == r.headers.end() ? "" : it->second.substr(0, it->second.find(';'));
}

TEST_F(RTSPServerTest, ErrorStatuses) {
  run();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  UdpPair u;
  struct Case {
    const char* name;
    std::string method, url, extra;
    int status;
  } cases[] = {
      {"options", "OPTIONS", "*", "", 200},
      {"describe unknown stream", "DESCRIBE", url("nosuch"), "", 404},
      {"describe a track", "DESCRIBE", url("webcam/track1"), "", 404},
      {"setup unknown track", "SETUP", url("webcam/track9"), u.transport(), 404},
      {"setup without Transport", "SETUP", url("webcam/track1"), "", 461},
      {"setup multicast", "SETUP", url("webcam/track1"), "Transport: RTP/AVP;multicast;port=5000-5001\r\n", 461},
      {"setup unknown session", "SETUP", url("webcam/track1"), u.transport() + "Session: 0123456789ABCDEF\r\n", 454},
      {"play without session", "PLAY", url("webcam"), "", 454},
      {"pause unknown session", "PAUSE", url("webcam"), "Session: 42\r\n", 454},
      {"teardown unknown session", "TEARDOWN", url("webcam"), "Session: 42\r\n", 454},
      {"keep-alive without session", "GET_PARAMETER", url("webcam"), "", 200},
      {"unknown parameter", "SET_PARAMETER", url("webcam"), "Content-Length: 7\r\n\r\nfoo: 1\n", 451},
      {"record", "RECORD", url("webcam"), "", 405},
      {"unknown method", "FLY", url("webcam"), "", 501},
      {"Require", "OPTIONS", "*", "Require: implicit-play\r\n", 551},
  };
  for (const auto& k : cases) {
    std::string extra = k.extra;
    Reply r;
    if (extra.find("\r\n\r\n") != std::string::npos) {  // a request with a body
      c.send(k.method + " " + k.url + " RTSP/1.0\r\nCSeq: 99\r\n" + extra);
      r = c.read();
    } else {
      r = c.request(k.method, k.url, extra);
    }
    EXPECT_EQ(r.status, k.status) << k.name;
  }
  c.send("OPTIONS * RTSP/1.0\r\n\r\n");
  EXPECT_EQ(c.read().status, 400) << "no CSeq";
  c.send("OPTIONS * RTSP/2.0\r\nCSeq: 5\r\n\r\n");
  Reply v = c.read();
  EXPECT_EQ(v.status, 505);
  EXPECT_EQ(v.headers["CSeq"], "5");

  // The stream named before a query is served; the description is complete.
  Reply d = c.request("DESCRIBE", url("webcam?substream=1"));
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.headers["Content-Type"], "application/sdp");
  EXPECT_EQ(d.headers["Content-Base"], url("webcam/"));
  EXPECT_NE(d.body.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"), std::string::npos);
  EXPECT_NE(d.body.find("a=control:track1\r\n"), std::string::npos);
  EXPECT_NE(d.body.find("s=Session from /videostream\r\n"), std::string::npos);
}

TEST_F(RTSPServerTest, RequestLargerThanTheReadBufferIsRefusedAndTheConnectionClosed) {
  run();
  Client c(port_);
  c.send("DESCRIBE " + url("webcam") + " RTSP/1.0\r\nCSeq: 3\r\nX-Pad: " +
         std::string(RTSPServer::kRequestBufferSize, 'a'));
  Reply r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers["CSeq"], "3");
  EXPECT_TRUE(c.closedByServer());
  Client again(port_);  // the server goes on serving
  EXPECT_EQ(again.request("OPTIONS", "*").status, 200);
}

TEST_F(RTSPServerTest, SetupFailsWhenTheSourceCannotBeMade) {
  video_->fFailSources = true;
  run();
  Client c(port_);
  UdpPair u;
  EXPECT_EQ(c.request("SETUP", url("webcam/track1"), u.transport()).status, 503);
  EXPECT_EQ(sessions(), 0);
}

// RTP goes to the address the RTSP request came from, whatever destination=
// says; session ids are random 64-bit values.
TEST_F(RTSPServerTest, RtpGoesToThePeerAndSessionIdsDiffer) {
  run();
  Client a(port_), b(port_);
  UdpPair ua, ub;
  Reply ra = a.request("SETUP", url("webcam/track1"), ua.transport("destination=10.11.12.13;"));
  Reply rb = b.request("SETUP", url("webcam/track1"), ub.transport());
  ASSERT_EQ(ra.status, 200);
  ASSERT_EQ(rb.status, 200);
  EXPECT_NE(ra.headers["Transport"].find("destination=127.0.0.1;"), std::string::npos) << ra.headers["Transport"];
  EXPECT_NE(ra.headers["Transport"].find("server_port="), std::string::npos);
  EXPECT_EQ(ra.headers["Session"].substr(16), ";timeout=65");
  std::string ida = sessionOf(ra), idb = sessionOf(rb);
  EXPECT_EQ(ida.size(), 16u);
  EXPECT_NE(ida, idb);
  Reply pa = a.request("PLAY", url("webcam"), "Session: " + ida + "\r\n");
  ASSERT_EQ(pa.status, 200);
  EXPECT_NE(pa.headers["RTP-Info"].find("url=" + url("webcam/track1") + ";seq="), std::string::npos);
  EXPECT_TRUE(ua.freshPacket());
}

// Over TCP the media follow the PLAY response, and the stream's first sender
// report comes before its first RTP packet: a player drops what precedes the
// response, and without the report it cannot place the track beside others.
// The source here has a frame at hand at once, as a ring with frames waiting does.
TEST_F(RTSPServerTest, OverTcpThePlayResponseComesFirstAndTheSenderReportBeforeTheFirstPacket) {
  run();
  Client c(port_);
  Reply s = c.request("SETUP", url("webcam/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(s.status, 200);
  Reply p = c.request("PLAY", url("webcam"), "Session: " + sessionOf(s) + "\r\n");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(c.packetsBeforeReply, 0);
  // The channels of the interleaved frames in the order they come, up to the first RTP packet.
  std::string buf = c.takeBuffered();
  std::vector<int> channels;
  const int64_t end = qel_mono_ms() + 5000;
  while (std::find(channels.begin(), channels.end(), 0) == channels.end() && qel_mono_ms() < end) {
    if (buf.size() >= 4 && buf[0] == '$') {
      const size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
      if (buf.size() >= 4 + len) {
        if (buf[1] == 1) {
          EXPECT_EQ(static_cast<uint8_t>(buf[5]), 200) << "a sender report";
        }
        channels.push_back(buf[1]);
        buf.erase(0, 4 + len);
        continue;
      }
    } else if (!buf.empty()) {
      FAIL() << "bytes that are no interleaved frame";
    }
    pollfd pf{c.fd(), POLLIN, 0};
    char tmp[65536];
    if (poll(&pf, 1, 100) != 1) continue;
    ssize_t n = recv(c.fd(), tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    buf.append(tmp, static_cast<size_t>(n));
  }
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.front(), 1) << "the first frame after the response is the sender report";
  EXPECT_EQ(channels.back(), 0);
}

// Two clients share the first client's source; one TEARDOWN leaves the other playing.
TEST_F(RTSPServerTest, TwoClientsShareOneSourceAndOneTeardownLeavesTheOther) {
  run();
  Client a(port_), b(port_);
  UdpPair ua, ub;
  std::string ida = sessionOf(a.request("SETUP", url("webcam/track1"), ua.transport()));
  std::string idb = sessionOf(b.request("SETUP", url("webcam/track1"), ub.transport()));
  ASSERT_EQ(a.request("PLAY", url("webcam"), "Session: " + ida + "\r\n").status, 200);
  ASSERT_EQ(b.request("PLAY", url("webcam"), "Session: " + idb + "\r\n").status, 200);
  EXPECT_TRUE(ua.freshPacket());
  EXPECT_TRUE(ub.freshPacket());
  EXPECT_EQ(video_->fStreamSources.load(), 1);
  EXPECT_EQ(a.request("TEARDOWN", url("webcam"), "Session: " + ida + "\r\n").status, 200);
  EXPECT_EQ(a.request("GET_PARAMETER", url("webcam"), "Session: " + ida + "\r\n").status, 454);
  EXPECT_TRUE(ub.freshPacket());
  EXPECT_EQ(sessions(), 1);
}

// A client that sends neither a request nor RTCP for 65 s is reclaimed;
// either keeps it alive.
TEST_F(RTSPServerTest, SilentClientIsReclaimedAfter65Seconds) {
  run();
  Client c(port_);
  UdpPair u;
  Reply s = c.request("SETUP", url("webcam/track1"), u.transport());
  std::string id = sessionOf(s);
  ASSERT_EQ(c.request("PLAY", url("webcam"), "Session: " + id + "\r\n").status, 200);

  gClockOffset += 60000000;
  EXPECT_EQ(c.request("GET_PARAMETER", url("webcam"), "Session: " + id + "\r\n").status, 200);
  gClockOffset += 60000000;
  // A receiver report from the client's RTCP port to the server's RTCP port.
  std::string sp = s.headers["Transport"].substr(s.headers["Transport"].find("server_port=") + 12);
  int serverRtcp = std::stoi(sp.substr(sp.find('-') + 1));
  uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(serverRtcp));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(u.rtcp, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
  Client other(port_);
  EXPECT_EQ(other.request("OPTIONS", "*").status, 200);  // the report has been read by now
  gClockOffset += 60000000;
  EXPECT_EQ(sessions(), 1);  // 60 s after the report

  gClockOffset += 6000000;
  int64_t deadline = qel_mono_ms() + 5000;
  while (sessions() != 0 && qel_mono_ms() < deadline) {
  }
  EXPECT_EQ(sessions(), 0);
  // c has held no session since, and has been silent for longer than the idle time: it may be closed.
  Client fresh(port_);
  EXPECT_EQ(fresh.request("PLAY", url("webcam"), "Session: " + id + "\r\n").status, 454);
}

// An interleaved client that stops reading loses frames but holds nobody up,
// and is disconnected once it has taken nothing for the stall time.
TEST_F(RTSPServerTest, StalledTcpClientIsDroppedAndOthersKeepPlaying) {
  run();
  Client stalled(port_, 4096), udp(port_);
  UdpPair u;
  Reply st = stalled.request("SETUP", url("webcam/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(st.status, 200);
  EXPECT_NE(st.headers["Transport"].find("interleaved=0-1"), std::string::npos);
  std::string ids = sessionOf(st);
  std::string idu = sessionOf(udp.request("SETUP", url("webcam/track1"), u.transport()));
  ASSERT_EQ(udp.request("PLAY", url("webcam"), "Session: " + idu + "\r\n").status, 200);
  // From here on the stalled client only writes.
  stalled.send("PLAY " + url("webcam") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + ids + "\r\n\r\n");
  ASSERT_EQ(sessions(), 2);

  int64_t deadline = qel_mono_ms() + 20000;
  bool dropped = false;
  while (!dropped && qel_mono_ms() < deadline) {
    EXPECT_TRUE(u.freshPacket()) << "the UDP client must keep receiving";
    // The previous clock step may already have had the server close this
    // connection (sessions() is read before the loop has dropped it): a
    // failed write here is that drop, not an error.
    (void)stalled.RtspClient::send("GET_PARAMETER " + url("webcam") + " RTSP/1.0\r\nCSeq: 10\r\nSession: " + ids +
                                   "\r\n\r\n");
    EXPECT_EQ(udp.request("GET_PARAMETER", url("webcam"), "Session: " + idu + "\r\n").status, 200);
    gClockOffset += (RTSPServer::kStalledClientSeconds + 1) * 1000000LL;
    dropped = sessions() == 1;
  }
  EXPECT_TRUE(dropped);
  Client probe(port_);  // made now: a silent connection of its own would have been closed by the clock steps
  EXPECT_EQ(probe.request("GET_PARAMETER", url("webcam"), "Session: " + ids + "\r\n").status, 454);
  EXPECT_EQ(probe.request("GET_PARAMETER", url("webcam"), "Session: " + idu + "\r\n").status, 200);
  EXPECT_TRUE(u.freshPacket());
}

// maxConnNum's rule: 0 or above 8 means 8; connections over the cap are closed at once.
TEST_F(RTSPServerTest, ConnectionsOverTheCapAreRefused) {
  server_->setMaxConnections(2);
  run();
  Client a(port_), b(port_);
  EXPECT_EQ(a.request("OPTIONS", "*").status, 200);
  EXPECT_EQ(b.request("OPTIONS", "*").status, 200);
  Client c(port_);
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(a.request("OPTIONS", "*").status, 200);
}

// What a UDP client receives is what an interleaved client of the same
// stream receives, packet for packet and byte for byte, key frames' FU-A
// runs included (the server hands those to the system as segmented sends).
TEST_F(RTSPServerTest, UdpDatagramsAreTheInterleavedPacketsByteForByte) {
  run();
  Client tcp(port_), udp(port_);
  UdpPair u;
  int big = 4 << 20;
  setsockopt(u.rtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::string idt = sessionOf(tcp.request("SETUP", url("webcam/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  std::string idu = sessionOf(udp.request("SETUP", url("webcam/track1"), u.transport()));
  ASSERT_EQ(tcp.request("PLAY", url("webcam"), "Session: " + idt + "\r\n").status, 200);
  ASSERT_EQ(udp.request("PLAY", url("webcam"), "Session: " + idu + "\r\n").status, 200);
  std::map<uint16_t, std::vector<uint8_t>> byUdp, byTcp;
  int fuA = 0;
  const int64_t deadline = qel_mono_ms() + 20000;
  while (fuA < 200 && qel_mono_ms() < deadline) {
    std::vector<std::vector<uint8_t>> got;
    tcp.readInterleaved(0, 50, got);
    for (auto& p : got) byTcp[static_cast<uint16_t>((p[2] << 8) | p[3])] = std::move(p);
    uint8_t b[65536];
    ssize_t n;
    while ((n = recv(u.rtp, b, sizeof b, MSG_DONTWAIT)) > 0) byUdp[static_cast<uint16_t>((b[2] << 8) | b[3])].assign(b, b + n);
    fuA = 0;
    for (const auto& e : byUdp) {
      auto t = byTcp.find(e.first);
      if (t == byTcp.end()) continue;
      ASSERT_EQ(e.second, t->second) << "packet " << e.first;
      fuA += e.second.size() > 12 && (e.second[12] & 0x1F) == 28;
    }
  }
  EXPECT_GE(fuA, 200) << "FU-A packets seen on both";
}

// On the real clock, with a client of default buffers: a client that stops
// reading after PLAY is closed by the server while a reader keeps its stream.
TEST_F(RTSPServerTest, ClientThatStopsReadingIsClosedOnTheRealClock) {
  run();
  Client stalled(port_), udp(port_);
  UdpPair u;
  std::string ids =
      sessionOf(stalled.request("SETUP", url("webcam/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  std::string idu = sessionOf(udp.request("SETUP", url("webcam/track1"), u.transport()));
  ASSERT_EQ(udp.request("PLAY", url("webcam"), "Session: " + idu + "\r\n").status, 200);
  stalled.send("PLAY " + url("webcam") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + ids + "\r\n\r\n");
  ASSERT_EQ(sessions(), 2);
  const int64_t deadline = qel_mono_ms() + 90000;
  while (sessions() == 2 && qel_mono_ms() < deadline) {
    ASSERT_TRUE(u.freshPacket()) << "the UDP client must keep receiving";
  }
  EXPECT_EQ(sessions(), 1);
  EXPECT_TRUE(stalled.closedByServer());
  EXPECT_TRUE(u.freshPacket());
}

// Connections that hold no session and complete no request for the idle
// time are closed, so silent ones cannot keep others out; a connection that
// holds a session, or has just completed a request, stays.
TEST_F(RTSPServerTest, SilentConnectionsWithoutASessionAreClosedAfterTheIdleTime) {
  server_->setMaxConnections(4);
  run();
  Client silent1(port_), silent2(port_), talking(port_), holder(port_);
  UdpPair u;
  ASSERT_EQ(talking.request("OPTIONS", "*").status, 200);
  ASSERT_EQ(holder.request("SETUP", url("webcam/track1"), u.transport()).status, 200);
  Client over(port_);
  EXPECT_TRUE(over.closedByServer()) << "the cap is reached";

  gClockOffset += (RTSPServer::kIdleConnectionSeconds - 4) * 1000000LL;
  ASSERT_EQ(talking.request("OPTIONS", "*").status, 200);
  gClockOffset += 5 * 1000000LL;  // the silent ones past the idle time, `talking` not
  EXPECT_TRUE(silent1.closedByServer());
  EXPECT_TRUE(silent2.closedByServer());
  EXPECT_EQ(talking.request("OPTIONS", "*").status, 200);
  Client late(port_);
  EXPECT_EQ(late.request("OPTIONS", "*").status, 200) << "room again below the cap";

  gClockOffset += (RTSPServer::kIdleConnectionSeconds + 1) * 1000000LL;
  EXPECT_TRUE(talking.closedByServer());
  EXPECT_TRUE(late.closedByServer());
  EXPECT_EQ(holder.request("OPTIONS", "*").status, 200) << "a connection holding a session stays";
}

// Sessions set up over a connection that never played end when it closes;
// a played UDP session outlives its connection. One connection holds at most
// as many sessions of a stream as the stream has tracks; session ids are 16
// hex digits and never repeat.
TEST_F(RTSPServerTest, UnplayedSessionsEndWithTheirConnectionAndAConnectionHoldsOneSessionPerTrack) {
  run();
  std::set<std::string> ids;
  {
    Client c(port_);
    UdpPair u1, u2;
    Reply first = c.request("SETUP", url("webcam/track1"), u1.transport());
    ASSERT_EQ(first.status, 200);
    ids.insert(sessionOf(first));
    EXPECT_EQ(c.request("SETUP", url("webcam/track1"), u2.transport()).status, 453) << "one track, one session";
    EXPECT_EQ(c.request("SETUP", url("webcam/track1"), u2.transport() + "Session: " + sessionOf(first) + "\r\n")
                  .status,
              200)
        << "the same session may set its track up again";
    EXPECT_EQ(sessions(), 1);
  }
  int64_t deadline = qel_mono_ms() + 5000;
  while (sessions() != 0 && qel_mono_ms() < deadline) {
  }
  EXPECT_EQ(sessions(), 0) << "never played: ended with its connection";

  UdpPair u;
  {
    Client c(port_);
    Reply s = c.request("SETUP", url("webcam/track1"), u.transport());
    ids.insert(sessionOf(s));
    ASSERT_EQ(c.request("PLAY", url("webcam"), "Session: " + sessionOf(s) + "\r\n").status, 200);
  }
  Client probe(port_);
  EXPECT_EQ(probe.request("OPTIONS", "*").status, 200);
  EXPECT_EQ(sessions(), 1) << "a played session outlives its connection";
  EXPECT_TRUE(u.freshPacket());

  for (int i = 0; i < 6; ++i) {
    Client c(port_);
    UdpPair p;
    ids.insert(sessionOf(c.request("SETUP", url("webcam/track1"), p.transport())));
  }
  EXPECT_EQ(ids.size(), 8u);
  for (const std::string& id : ids) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  }
}

}  // namespace
