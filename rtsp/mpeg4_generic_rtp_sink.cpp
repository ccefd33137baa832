/*
 * Packs raw AAC frames into RTP packets and builds the matching SDP format line once, at
 * construction. Each frame the base sink takes from its source reaches packFrame, which appends
 * packets to the shared fBatch through addPacket; the base class then sends that batch. One call
 * stands for one access unit, and an empty or oversized frame adds no packets, so nothing is sent
 * for it.
 */
#include "rtsp/mpeg4_generic_rtp_sink.h"

#include <strings.h>

#include <cstdio>

#include "rtsp/usage_environment.h"

MPEG4GenericRTPSink* MPEG4GenericRTPSink::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                    uint8_t rtpPayloadFormat, uint32_t rtpTimestampFrequency,
                                                    char const* sdpMediaTypeString, char const* mpeg4Mode,
                                                    char const* configString, unsigned numChannels) {
  if (mpeg4Mode == nullptr || strcasecmp(mpeg4Mode, "AAC-hbr") != 0) {
    env.setResultMsg("MPEG4GenericRTPSink: only the AAC-hbr mode is offered");
    return nullptr;
  }
  return new MPEG4GenericRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                                 mpeg4Mode, configString, numChannels);
}

MPEG4GenericRTPSink::MPEG4GenericRTPSink(UsageEnvironment& env, Groupsock* RTPgs, uint8_t rtpPayloadFormat,
                                         uint32_t rtpTimestampFrequency, char const* sdpMediaTypeString,
                                         char const* mpeg4Mode, char const* configString, unsigned numChannels)
    : MultiFramedRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, "MPEG4-GENERIC", numChannels),
      fSDPMediaType(sdpMediaTypeString ? sdpMediaTypeString : "audio"),
      fMode(mpeg4Mode),
      fConfig(configString ? configString : "") {
  int streamType = fSDPMediaType == "video" ? 4 : 5;
  char buf[256];
  snprintf(buf, sizeof buf,
           "a=fmtp:%u streamtype=%d;profile-level-id=1;mode=%s;sizelength=13;indexlength=3;"
           "indexdeltalength=3;config=%s\r\n",
           rtpPayloadFormat, streamType, fMode.c_str(), fConfig.c_str());
  fFmtp = buf;
}

void MPEG4GenericRTPSink::packFrame(unsigned char* frame, unsigned frameSize, unsigned,
                                    struct timeval presentationTime) {
  fBatch.endsAccessUnit = true;
  if (frameSize == 0) return;
  if (frameSize > 8191) {  // the 13-bit size field cannot describe it
    envir() << "MPEG4GenericRTPSink: frame of " << frameSize << " bytes dropped\n";
    return;
  }
  // Asked for after the size checks, because the call marks the first frame as sent and uses up a
  // pending preset timestamp.
  uint32_t ts = frameTimestamp(presentationTime);
  // The first two bytes give the AU header length, 16 bits; the next two hold the size, with index
  // 0. For 300 bytes, 300 >> 5 is 9 and (300 & 31) << 3 is 96. Each fragment repeats the whole
  // frame's size.
  uint8_t hdr[4] = {0, 16, static_cast<uint8_t>(frameSize >> 5), static_cast<uint8_t>((frameSize & 31) << 3)};
  const unsigned maxPayload = kMaxPacketSize - 12 - 4;
  unsigned pos = 0;
  while (pos < frameSize) {
    unsigned n = frameSize - pos < maxPayload ? frameSize - pos : maxPayload;
    addPacket(hdr, 4, frame + pos, n, pos + n == frameSize, ts);
    pos += n;
  }
}
