// RTP payload format for H.264 (RFC 6184, packetization mode 1): a NAL unit
// that fits one packet goes as a single NAL unit packet, a larger one as FU-A
// fragments; the marker bit is set on the last packet of an access unit; 90 kHz.
#pragma once
#include <string>

#include "rtsp/rtp_sink.h"

class H264VideoStreamFramer;

class H264VideoRTPSink : public VideoRTPSink {
 public:
  static H264VideoRTPSink* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat);
  // With parameter sets known in advance (they go into the description).
  static H264VideoRTPSink* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                     uint8_t const* sps, unsigned spsSize, uint8_t const* pps, unsigned ppsSize);

  // "a=fmtp:<pt> packetization-mode=1" and, once the parameter sets are known
  // (given at creation or seen by the framer being played),
  // ";profile-level-id=...;sprop-parameter-sets=...".
  char const* auxSDPLine() override;

 protected:
  H264VideoRTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                   uint8_t const* sps, unsigned spsSize, uint8_t const* pps, unsigned ppsSize);
  void packFrame(unsigned char* frame, unsigned frameSize, unsigned numTruncatedBytes,
                 struct timeval presentationTime) override;

 private:
  void packNal(const uint8_t* nal, size_t size, bool endsAU, uint32_t ts);
  // The source as a framer (null when it is none), looked up once per source.
  H264VideoStreamFramer* framer();
  FramedSource* fFramerOf = nullptr;
  H264VideoStreamFramer* fFramer = nullptr;
  std::vector<uint8_t> fSPS, fPPS;
  std::vector<uint8_t> fNal;  // pieces of a NAL unit larger than one frame buffer
  std::string fFmtp;
};

// Base64 (RFC 4648) of the bytes, as in sprop-parameter-sets.
std::string base64Encode(const uint8_t* data, size_t size);
