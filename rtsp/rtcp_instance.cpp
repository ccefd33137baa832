/*
 * Sends sender reports for one RTP sink and passes on the signs of life in its clients' RTCP
 * packets. A timer task sends a report if the sink is playing and then schedules its successor;
 * the sink's timeline handler and sendReportNow send further ones in between. All of them go
 * through sendReportFor, which builds one packet and lets the sink deliver it to its active
 * destinations. Incoming datagrams are matched against the same destination list. The sink and the
 * socket must outlive the instance.
 */
#include "rtsp/rtcp_instance.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "rtsp/usage_environment.h"

namespace {
constexpr int64_t kReportIntervalUs = 5000000;
constexpr uint32_t kNtpEpochOffset = 2208988800u;  // 1900 to 1970

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// The session bandwidth is ignored, so the report interval does not scale with it.
RTCPInstance* RTCPInstance::createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned,
                                      unsigned char const* cname, RTPSink* sink) {
  return new RTCPInstance(env, RTCPgs, cname, sink);
}

RTCPInstance::RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned char const* cname, RTPSink* sink)
    : Medium(env),
      fRTCPgs(RTCPgs),
      fCNAME(cname ? reinterpret_cast<const char*>(cname) : "server"),
      fSink(sink) {
  // The SDES item stores the length in one byte.
  if (fCNAME.size() > 255) fCNAME.resize(255);
  if (fRTCPgs != nullptr && fRTCPgs->socketNum() >= 0) {
    env.taskScheduler().turnOnBackgroundReadHandling(fRTCPgs->socketNum(), incomingHandler, this);
  }
  // The first report goes out soon, so that players can map RTP time to wall time early.
  fReportTask = env.taskScheduler().scheduleDelayedTask(500000, sendReport, this);
  if (fSink != nullptr) fSink->setTimelineSetHandler(timelineSet, this);
}

// The first report pairs the timestamp a client was promised at PLAY with the
// time it was promised at, so every track of a session starts from one instant.
void RTCPInstance::timelineSet(void* clientData) {
  auto* self = static_cast<RTCPInstance*>(clientData);
  self->sendReportFor(self->fSink->presetTime());
}

RTCPInstance::~RTCPInstance() {
  // The sink lives on after this object, so it must lose its pointer to it.
  if (fSink != nullptr) fSink->setTimelineSetHandler(nullptr, nullptr);
  envir().taskScheduler().unscheduleDelayedTask(fReportTask);
  if (fRTCPgs != nullptr && fRTCPgs->socketNum() >= 0) {
    envir().taskScheduler().turnOffBackgroundReadHandling(fRTCPgs->socketNum());
  }
}

unsigned RTCPInstance::buildSenderReport(const RTPSink& sink, const std::string& cname, struct timeval now,
                                         uint8_t* out, unsigned outSize) {
  unsigned sdesItems = 2 + static_cast<unsigned>(cname.size()) + 1;  // CNAME item + end
  // The item list is padded to a multiple of 4 bytes. The name "server" needs 2 + 6 + 1 = 9,
  // padded to 12, so sdesLen is 20 and the whole packet 48.
  unsigned sdesLen = 8 + ((sdesItems + 3) & ~3u);
  unsigned total = 28 + sdesLen;
  if (outSize < total) return 0;
  // The zeros also serve as the end item and the padding after the name.
  memset(out, 0, total);
  out[0] = 0x80;
  out[1] = 200;
  out[2] = 0;
  // RTCP lengths count 32-bit words minus one: 28 / 4 - 1 = 6.
  out[3] = 6;
  put32(out + 4, sink.SSRC());
  // Microseconds become a fraction of 2^32: 500000 gives 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(now.tv_usec) << 32) / 1000000;
  put32(out + 8, static_cast<uint32_t>(now.tv_sec) + kNtpEpochOffset);
  put32(out + 12, static_cast<uint32_t>(frac));
  // Converted from the same instant as the NTP fields above; a client relies on the two matching
  // to line up its tracks.
  put32(out + 16, sink.convertToRTPTimestamp(now));
  put32(out + 20, sink.packetCount());
  put32(out + 24, sink.octetCount());
  uint8_t* s = out + 28;
  s[0] = 0x81;
  s[1] = 202;
  s[2] = 0;
  s[3] = static_cast<uint8_t>(sdesLen / 4 - 1);
  put32(s + 4, sink.SSRC());
  s[8] = 1;
  s[9] = static_cast<uint8_t>(cname.size());
  memcpy(s + 10, cname.data(), cname.size());
  return total;
}

bool RTCPInstance::isRTCP(const uint8_t* data, size_t len) {
  return len >= 8 && (data[0] & 0xC0) == 0x80 && data[1] >= 200 && data[1] <= 206;
}

void RTCPInstance::sendReportNow() {
  timeval now;
  gettimeofday(&now, nullptr);
  sendReportFor(now);
}

void RTCPInstance::sendReportFor(struct timeval when) {
  // Large enough for the longest name: 255 characters give 28 + 8 + 260 = 296 bytes.
  uint8_t pkt[320];
  unsigned n = buildSenderReport(*fSink, fCNAME, when, pkt, sizeof pkt);
  // With no socket the descriptor is -1, and the report still reaches interleaved clients.
  int fd = fRTCPgs != nullptr ? fRTCPgs->socketNum() : -1;
  if (n > 0) fSink->sendRTCP(fd, pkt, n);
}

void RTCPInstance::sendReport(void* clientData) {
  auto* self = static_cast<RTCPInstance*>(clientData);
  self->fReportTask = nullptr;
  if (self->fSink->isPlaying()) self->sendReportNow();
  // Scheduled even when nothing was playing, so reports begin once the sink plays.
  self->scheduleReport();
}

void RTCPInstance::scheduleReport() {
  // RFC 3550 6.3.1: a randomised interval, 0.5 to 1.5 times the nominal one.
  int64_t delay = kReportIntervalUs / 2 + static_cast<int64_t>(our_random32() % kReportIntervalUs);
  // The wait is 2.5 seconds plus a random part below 5 seconds.
  fReportTask = envir().taskScheduler().scheduleDelayedTask(delay, sendReport, this);
}

void RTCPInstance::incomingHandler(void* clientData, int) {
  auto* self = static_cast<RTCPInstance*>(clientData);
  uint8_t buf[1500];
  // At most 16 datagrams are read per call, so a flood cannot hold the event loop; an empty queue
  // ends the loop earlier through n < 0.
  for (int i = 0; i < 16; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(self->fRTCPgs->socketNum(), buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    if (!isRTCP(buf, static_cast<size_t>(n))) continue;
    // Only a report from a client's own address and RTCP port counts.
    for (const auto& d : self->fSink->destinations()) {
      if (d.tcp == nullptr && d.rtcpAddr.sin_addr.s_addr == from.sin_addr.s_addr &&
          d.rtcpAddr.sin_port == from.sin_port && d.rrHandler != nullptr) {
        d.rrHandler(d.rrHandlerClientData);
        break;
      }
    }
  }
}
