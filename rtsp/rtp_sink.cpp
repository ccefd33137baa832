#include "rtsp/rtp_sink.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtsp/usage_environment.h"

unsigned OutPacketBuffer::maxSize = 60000;

const std::vector<uint8_t>& RTPPacketBatch::framed(uint8_t channel) const {
  if (fFramedValid && fFramedChannel == channel) return fFramed;
  fFramed.resize(bytes.size() + 4 * ends.size());
  uint8_t* out = fFramed.data();
  uint32_t begin = 0;
  for (uint32_t end : ends) {
    const uint32_t len = end - begin;
    out[0] = '$';
    out[1] = channel;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    memcpy(out + 4, bytes.data() + begin, len);
    out += 4 + len;
    begin = end;
  }
  fFramedChannel = channel;
  fFramedValid = true;
  return fFramed;
}

RTPSink::RTPSink(UsageEnvironment& env, Groupsock* rtpGS, unsigned char rtpPayloadType,
                 unsigned rtpTimestampFrequency, char const* rtpPayloadFormatName, unsigned numChannels)
    : Medium(env),
      fRTPgs(rtpGS),
      fRTPPayloadType(rtpPayloadType),
      fTimestampFrequency(rtpTimestampFrequency ? rtpTimestampFrequency : 90000),
      fRTPPayloadFormatName(rtpPayloadFormatName),
      fNumChannels(numChannels),
      fSSRC(our_random32()),
      fTimestampBase(our_random32()),
      fSeqNo(static_cast<uint16_t>(our_random32())) {}

RTPSink::~RTPSink() { RTPSink::stopPlaying(); }

Boolean RTPSink::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData) {
  if (fSource != nullptr) {
    envir().setResultMsg("This sink is already being played");
    return False;
  }
  if (!source.isSource() || !static_cast<FramedSource&>(source).isFramedSource()) {
    envir().setResultMsg("RTPSink::startPlaying(): source is not a framed source");
    return False;
  }
  fSource = static_cast<FramedSource*>(&source);
  fAfterFunc = afterFunc;
  fAfterClientData = afterClientData;
  return continuePlaying();
}

void RTPSink::stopPlaying() {
  if (fSource != nullptr) fSource->stopGettingFrames();
  fSource = nullptr;
}

char* RTPSink::rtpmapLine() const {
  char buf[160];
  if (fNumChannels > 1) {
    snprintf(buf, sizeof buf, "a=rtpmap:%u %s/%u/%u\r\n", fRTPPayloadType, fRTPPayloadFormatName,
             fTimestampFrequency, fNumChannels);
  } else {
    snprintf(buf, sizeof buf, "a=rtpmap:%u %s/%u\r\n", fRTPPayloadType, fRTPPayloadFormatName,
             fTimestampFrequency);
  }
  char* line = new char[strlen(buf) + 1];
  strcpy(line, buf);
  return line;
}

char const* RTPSink::auxSDPLine() { return nullptr; }

uint32_t RTPSink::convertToRTPTimestamp(struct timeval tv) const {
  uint64_t ticks = static_cast<uint64_t>(tv.tv_sec) * fTimestampFrequency +
                   (static_cast<uint64_t>(tv.tv_usec) * fTimestampFrequency + 500000) / 1000000;
  return fTimestampBase + static_cast<uint32_t>(ticks);
}

uint32_t RTPSink::presetNextTimestamp() {
  timeval now;
  gettimeofday(&now, nullptr);
  uint32_t ts = convertToRTPTimestamp(now);
  if (!fSentFrame) {
    fPresetPending = true;
    fPresetTimestamp = ts;
    fPresetTime = now;
  } else if (fAUsSent >= 2) {
    // A client joining a running stream starts with the next access unit.
    ts = fLastAUTimestamp + (fLastAUTimestamp - fPrevAUTimestamp);
  }
  return ts;
}

uint32_t RTPSink::frameTimestamp(struct timeval presentationTime) {
  fSentFrame = true;
  if (fPresetPending) {
    fPresetPending = false;
    fTimestampBase += fPresetTimestamp - convertToRTPTimestamp(presentationTime);
    if (fTimelineSet != nullptr) fTimelineSet(fTimelineSetData);
  }
  return convertToRTPTimestamp(presentationTime);
}

void RTPSink::addDestination(const RTPDestination& d) {
  removeDestination(d.clientSessionId);
  fDestinations.push_back(d);
}

void RTPSink::removeDestination(unsigned clientSessionId) {
  fDestinations.erase(std::remove_if(fDestinations.begin(), fDestinations.end(),
                                     [&](const RTPDestination& d) { return d.clientSessionId == clientSessionId; }),
                      fDestinations.end());
}

void RTPSink::setDestinationActive(unsigned clientSessionId, bool active) {
  for (auto& d : fDestinations) {
    if (d.clientSessionId != clientSessionId) continue;
    // A client that starts in the middle of an access unit waits for the next one.
    if (active && !d.active) d.dropping = fMidAccessUnit;
    d.active = active;
  }
}

void RTPSink::addPacket(const uint8_t* prefix, unsigned prefixLen, const uint8_t* payload, unsigned payloadLen,
                        bool marker, uint32_t timestamp) {
  uint8_t h[12];
  h[0] = 0x80;
  h[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (fRTPPayloadType & 0x7F));
  h[2] = static_cast<uint8_t>(fSeqNo >> 8);
  h[3] = static_cast<uint8_t>(fSeqNo);
  ++fSeqNo;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(fSSRC >> (24 - 8 * i));
  fBatch.bytes.insert(fBatch.bytes.end(), h, h + 12);
  if (prefixLen) fBatch.bytes.insert(fBatch.bytes.end(), prefix, prefix + prefixLen);
  if (payloadLen) fBatch.bytes.insert(fBatch.bytes.end(), payload, payload + payloadLen);
  fBatch.ends.push_back(static_cast<uint32_t>(fBatch.bytes.size()));
  ++fPacketCount;
  fOctetCount += prefixLen + payloadLen;
}

void RTPSink::sendBatch() {
  if (fBatch.ends.empty()) return;
  int fd = fRTPgs != nullptr ? fRTPgs->socketNum() : -1;
  fPlanValid = false;  // planned once for all UDP destinations of this batch
  for (auto& d : fDestinations) {
    if (!d.active) continue;
    if (d.dropping) {
      if (fBatch.endsAccessUnit) d.dropping = false;
      continue;
    }
    if (d.tcp != nullptr) {
      // Refused: skip the rest of this access unit too, so the client never
      // gets a frame with holes in it.
      if (!d.tcp->sendInterleaved(d.rtpChannel, fBatch)) d.dropping = !fBatch.endsAccessUnit;
      continue;
    }
    if (fd < 0) continue;
    if (!sendUdp(fd, d.rtpAddr) && fGso) {
      // The system does not cut segmented sends: packet by packet from now on.
      fGso = false;
      sendUdp(fd, d.rtpAddr);
    }
  }
  fMidAccessUnit = !fBatch.endsAccessUnit;
  if (fBatch.endsAccessUnit) {
    const uint8_t* last = fBatch.bytes.data() + (fBatch.ends.size() > 1 ? fBatch.ends[fBatch.ends.size() - 2] : 0);
    uint32_t ts = (uint32_t(last[4]) << 24) | (last[5] << 16) | (last[6] << 8) | last[7];
    if (fAUsSent == 0 || ts != fLastAUTimestamp) {
      fPrevAUTimestamp = fLastAUTimestamp;
      fLastAUTimestamp = ts;
      ++fAUsSent;
    }
  }
  fBatch.clear();
}

// The batch's packets as UDP messages: runs of equal-sized packets (a NAL
// unit's FU-A fragments, the last one no larger) go as one segmented message
// that the system cuts into the same datagrams, for the cost of one.
void RTPSink::planUdpMessages() {
  fPlan.clear();
  const size_t n = fBatch.ends.size();
  uint32_t begin = 0;
  size_t i = 0;
  while (i < n) {
    const uint32_t size = fBatch.ends[i] - begin;
    size_t k = 1;
    if (fGso) {
      // Packets [i, i + k) all of `size` bytes, then at most one shorter one.
      while (i + k < n && k < kMaxSegments && (k + 1) * size <= kMaxSegmentedBytes) {
        const uint32_t next = fBatch.ends[i + k] - fBatch.ends[i + k - 1];
        if (next > size) break;
        ++k;
        if (next < size) break;
      }
    }
    const uint32_t end = fBatch.ends[i + k - 1];
    fPlan.push_back(UdpMessage{begin, end - begin, k > 1 ? size : 0});
    begin = end;
    i += k;
  }
}

bool RTPSink::sendUdp(int fd, const sockaddr_in& to) {
  if (!fPlanValid || fPlanGso != fGso) {
    planUdpMessages();
    fPlanValid = true;
    fPlanGso = fGso;
  }
  const size_t n = fPlan.size();
  if (fMsgs.size() < n) {
    fMsgs.resize(n);
    fIov.resize(n);
    fControl.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    const UdpMessage& m = fPlan[i];
    fIov[i].iov_base = fBatch.bytes.data() + m.offset;
    fIov[i].iov_len = m.length;
    fMsgs[i] = mmsghdr{};
    msghdr& h = fMsgs[i].msg_hdr;
    h.msg_iov = &fIov[i];
    h.msg_iovlen = 1;
    h.msg_name = const_cast<sockaddr_in*>(&to);
    h.msg_namelen = sizeof to;
    if (m.segment != 0) {
      h.msg_control = fControl[i].bytes;
      h.msg_controllen = sizeof fControl[i].bytes;
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(m.segment);
      memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
  }
  size_t sent = 0;
  while (sent < n) {
    int r = sendmmsg(fd, fMsgs.data() + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && fPlan[sent].segment != 0 &&
        (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      return sent != 0;  // nothing sent yet: the caller sends again without segmenting
    }
    if (r <= 0) break;  // a full socket buffer loses the rest, as UDP may
    sent += static_cast<size_t>(r);
  }
  return true;
}

void RTPSink::sendRTCP(int rtcpSocket, const uint8_t* data, unsigned len) {
  RTPPacketBatch b;
  b.bytes.assign(data, data + len);
  b.ends.push_back(len);
  b.endsAccessUnit = true;
  for (auto& d : fDestinations) {
    if (!d.active) continue;
    if (d.tcp != nullptr) {
      d.tcp->sendInterleaved(d.rtcpChannel, b);
    } else if (rtcpSocket >= 0) {
      sendto(rtcpSocket, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&d.rtcpAddr),
             sizeof d.rtcpAddr);
    }
  }
}

MultiFramedRTPSink::MultiFramedRTPSink(UsageEnvironment& env, Groupsock* rtpGS, unsigned char rtpPayloadType,
                                       unsigned rtpTimestampFrequency, char const* rtpPayloadFormatName,
                                       unsigned numChannels)
    : RTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels) {}

MultiFramedRTPSink::~MultiFramedRTPSink() { MultiFramedRTPSink::stopPlaying(); }

void MultiFramedRTPSink::stopPlaying() {
  envir().taskScheduler().unscheduleDelayedTask(fNextTask);
  RTPSink::stopPlaying();
}

Boolean MultiFramedRTPSink::continuePlaying() {
  if (fSource == nullptr) return False;
  if (fFrameBuf.size() != OutPacketBuffer::maxSize) fFrameBuf.resize(OutPacketBuffer::maxSize ? OutPacketBuffer::maxSize : 60000);
  if (fNextSendTime == 0) fNextSendTime = envir().taskScheduler().monotonicNowUs();
  fInAsk = true;
  do {
    fAskAgain = false;
    fSource->getNextFrame(fFrameBuf.data(), static_cast<unsigned>(fFrameBuf.size()), afterGettingFrame, this,
                          sourceClosed, this);
  } while (fAskAgain && fSource != nullptr);
  fInAsk = false;
  return True;
}

void MultiFramedRTPSink::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           struct timeval presentationTime, unsigned durationInMicroseconds) {
  auto* self = static_cast<MultiFramedRTPSink*>(clientData);
  if (self->fSource == nullptr) return;
  if (!self->fInAsk) self->fRunAccessUnits = 0;  // the frame came on its own
  self->packFrame(self->fFrameBuf.data(), frameSize, numTruncatedBytes, presentationTime);
  if (self->fBatch.endsAccessUnit) ++self->fRunAccessUnits;
  self->sendBatch();
  // Pace by the frames' durations; a sink that has fallen more than a second
  // behind starts a new timeline instead of sending a burst.
  TaskScheduler& s = self->envir().taskScheduler();
  int64_t now = s.monotonicNowUs();
  self->fNextSendTime += durationInMicroseconds;
  if (self->fNextSendTime < now - 1000000) self->fNextSendTime = now;
  int64_t delay = self->fNextSendTime - now;
  // A request that is due at once is made in this pass, without a pass of
  // the loop in between: a live source mostly has nothing yet and waits for
  // its next frame. After the second access unit of one run the loop gets a
  // pass, so a backlog does not hold it.
  if (delay <= 0 && self->fRunAccessUnits < 2) {
    if (self->fInAsk) self->fAskAgain = true;
    else self->continuePlaying();
    return;
  }
  self->fNextTask = s.scheduleDelayedTask(delay > 0 ? delay : 0, sendNext, self);
}

void MultiFramedRTPSink::sendNext(void* clientData) {
  auto* self = static_cast<MultiFramedRTPSink*>(clientData);
  self->fNextTask = nullptr;
  self->fRunAccessUnits = 0;
  self->continuePlaying();
}

void MultiFramedRTPSink::sourceClosed(void* clientData) {
  auto* self = static_cast<MultiFramedRTPSink*>(clientData);
  self->fSource = nullptr;
  if (self->fAfterFunc != nullptr) self->fAfterFunc(self->fAfterClientData);
}
