// fuzz-options: -max_len=10000
// The whole RTSP request handling: each input is what one client connection
// sends to a server with a two-track stream (AAC, H.264), over a real TCP
// connection on loopback; the server's answers and interleaved packets are
// read and dropped until the server has closed the connection. The
// scheduler's clock is moved on by the target, so timers run without waits.
// The target runs in a network namespace of its own when it may make one, so
// that RTP the input directs to UDP ports reaches nobody else.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_test_support.h"

namespace {

int64_t gNow = 1000000;

class VideoSubsession : public OnDemandServerMediaSubsession {
 public:
  explicit VideoSubsession(UsageEnvironment& env) : OnDemandServerMediaSubsession(env, True) {}

 protected:
  FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
    estBitrate = 2000;
    std::vector<std::vector<uint8_t>> frames = {
        concat({withStartCode(testSps()), withStartCode(testPps()), nal(0x65, 3000)}), nal(0x41, 700)};
    return new RateFramer(envir(), new FrameListSource(envir(), frames, 40000, true), 25);
  }
  RTPSink* createNewRTPSink(Groupsock* gs, unsigned char pt, FramedSource*) override {
    OutPacketBuffer::maxSize = 524288;
    return H264VideoRTPSink::createNew(envir(), gs, pt);
  }
};

class AudioSubsession : public OnDemandServerMediaSubsession {
 public:
  explicit AudioSubsession(UsageEnvironment& env) : OnDemandServerMediaSubsession(env, True, 6970, False) {}

 protected:
  FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
    estBitrate = 128;
    return new FrameListSource(envir(), {std::vector<uint8_t>(200, 0x21)}, 21333, true);
  }
  RTPSink* createNewRTPSink(Groupsock* gs, unsigned char pt, FramedSource*) override {
    return MPEG4GenericRTPSink::createNew(envir(), gs, pt, 48000, "audio", "AAC-hbr", "1190", 2);
  }
};

void own_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "fuzz_rtsp_server: no network namespace of its own (%s): on the host's loopback\n",
            strerror(errno));
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) abort();
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) abort();
  close(s);
}

struct Server {
  Server() {
    own_network();
    sched = BasicTaskScheduler::createNew(100, [] { return gNow; });
    env = BasicUsageEnvironment::createNew(*sched);
    server = RTSPServer::createNew(*env, Port(0), nullptr, 65);
    if (!server) abort();
    sms = ServerMediaSession::createNew(*env, "webcam", nullptr, "Session from /videostream");
    sms->addSubsession(new AudioSubsession(*env));
    sms->addSubsession(new VideoSubsession(*env));
    server->addServerMediaSession(sms);
  }
  void step() {
    gNow += 10000;
    sched->SingleStep();
  }
  BasicTaskScheduler* sched;
  UsageEnvironment* env;
  RTSPServer* server;
  ServerMediaSession* sms;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server s;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.server->ourPort().num());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    else s.step();
  }
  shutdown(fd, SHUT_WR);
  // The server closes a connection whose peer has finished sending; an
  // interleaved session streams until then.
  unsigned char buf[65536];
  for (int pass = 0; pass < 5000; pass++) {
    s.step();
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0) break;
    if (pass == 4999) abort();  // a connection the server never closes
  }
  close(fd);
  s.server->closeAllClientSessionsForServerMediaSession(s.sms);
  for (int pass = 0; pass < 3; pass++) s.step();
  if (s.server->numClientConnections() != 0 || s.server->numClientSessions() != 0) abort();
  return 0;
}
