// RTP payload format "MPEG4-GENERIC" (RFC 3640) in AAC-hbr mode: one raw AAC
// frame per packet behind a 16-bit AU header (13-bit size, 3-bit index); a
// frame larger than a packet is sent as fragments, the marker on the last.
#pragma once
#include <string>

#include "rtsp/rtp_sink.h"

class MPEG4GenericRTPSink : public MultiFramedRTPSink {
 public:
  static MPEG4GenericRTPSink* createNew(UsageEnvironment& env, Groupsock* RTPgs, uint8_t rtpPayloadFormat,
                                        uint32_t rtpTimestampFrequency, char const* sdpMediaTypeString,
                                        char const* mpeg4Mode, char const* configString,
                                        unsigned numChannels = 1);
  char const* sdpMediaType() const override { return fSDPMediaType.c_str(); }
  char const* auxSDPLine() override { return fFmtp.c_str(); }

 protected:
  MPEG4GenericRTPSink(UsageEnvironment& env, Groupsock* RTPgs, uint8_t rtpPayloadFormat,
                      uint32_t rtpTimestampFrequency, char const* sdpMediaTypeString, char const* mpeg4Mode,
                      char const* configString, unsigned numChannels);
  void packFrame(unsigned char* frame, unsigned frameSize, unsigned numTruncatedBytes,
                 struct timeval presentationTime) override;

 private:
  std::string fSDPMediaType, fMode, fConfig, fFmtp;
};
