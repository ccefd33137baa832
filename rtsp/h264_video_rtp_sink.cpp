/*
 * Turns delivered H.264 frames into RTP packets and describes the stream. packFrame joins the
 * pieces of an oversized NAL unit in fNal, strips a start code, remembers parameter sets and hands
 * the unit to packNal, which makes one packet or a run of fragments. auxSDPLine writes the
 * remembered sets, or the framer's, into the description through base64Encode. The framer's flags
 * steer both the joining and the marker bit, and they describe only the frame just delivered.
 */
#include "rtsp/h264_video_rtp_sink.h"

#include <cstdio>

#include "rtsp/h264_video_stream_framer.h"

std::string base64Encode(const uint8_t* data, size_t size) {
  static const char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
  }
  if (i < size) {
    // One or two bytes are left over; missing ones count as zero and are shown by padding. The
    // single byte 0x41 gives "QQ==".
    uint32_t v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += i + 1 < size ? kTab[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

H264VideoRTPSink* H264VideoRTPSink::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                              unsigned char rtpPayloadFormat) {
  return new H264VideoRTPSink(env, RTPgs, rtpPayloadFormat, nullptr, 0, nullptr, 0);
}

H264VideoRTPSink* H264VideoRTPSink::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                              unsigned char rtpPayloadFormat, uint8_t const* sps,
                                              unsigned spsSize, uint8_t const* pps, unsigned ppsSize) {
  return new H264VideoRTPSink(env, RTPgs, rtpPayloadFormat, sps, spsSize, pps, ppsSize);
}

H264VideoRTPSink::H264VideoRTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                   uint8_t const* sps, unsigned spsSize, uint8_t const* pps, unsigned ppsSize)
    : VideoRTPSink(env, RTPgs, rtpPayloadFormat, 90000, "H264") {
  // The sets are copied, so the caller's buffers need not outlive the constructor; a null pointer
  // leaves the set empty, to be learned later.
  if (sps != nullptr) fSPS.assign(sps, sps + spsSize);
  if (pps != nullptr) fPPS.assign(pps, pps + ppsSize);
}

char const* H264VideoRTPSink::auxSDPLine() {
  uint8_t const* sps = fSPS.empty() ? nullptr : fSPS.data();
  uint8_t const* pps = fPPS.empty() ? nullptr : fPPS.data();
  unsigned spsSize = static_cast<unsigned>(fSPS.size()), ppsSize = static_cast<unsigned>(fPPS.size());
  H264VideoStreamFramer* framer = this->framer();
  // If either set is missing, the framer's answer replaces both, so an SPS and PPS from different
  // origins are not mixed here.
  if ((sps == nullptr || pps == nullptr) && framer != nullptr) framer->getSPSandPPS(sps, spsSize, pps, ppsSize);

  char buf[64];
  snprintf(buf, sizeof buf, "a=fmtp:%u packetization-mode=1", rtpPayloadType());
  fFmtp = buf;
  // Bytes 1 to 3 of the SPS follow its NAL header and form the profile-level-id, hence the minimum
  // of four: 67 42 00 1F gives 42001F.
  if (sps != nullptr && pps != nullptr && spsSize >= 4) {
    snprintf(buf, sizeof buf, ";profile-level-id=%02X%02X%02X", sps[1], sps[2], sps[3]);
    fFmtp += buf;
    fFmtp += ";sprop-parameter-sets=" + base64Encode(sps, spsSize) + "," + base64Encode(pps, ppsSize);
  }
  fFmtp += "\r\n";
  // The text lives in fFmtp, so the pointer holds only until the next call or the sink's end.
  return fFmtp.c_str();
}

H264VideoStreamFramer* H264VideoRTPSink::framer() {
  // The cast is repeated only when the source pointer changes; a source that is no framer is
  // remembered as null.
  if (fSource != fFramerOf) {
    fFramerOf = fSource;
    fFramer = dynamic_cast<H264VideoStreamFramer*>(fSource);
  }
  return fFramer;
}

void H264VideoRTPSink::packFrame(unsigned char* frame, unsigned frameSize, unsigned,
                                 struct timeval presentationTime) {
  H264VideoStreamFramer* framer = this->framer();
  bool continues = framer != nullptr && framer->nalUnitContinues();
  // Without a framer there are no flags to go by, so each frame counts as a whole NAL unit that
  // ends its access unit.
  bool endsAU = framer == nullptr || framer->pictureEndMarker();
  const uint8_t* nal = frame;
  size_t size = frameSize;
  // A non-empty fNal means earlier pieces are waiting, so the final piece must be appended too,
  // although it no longer has the continues flag.
  if (continues || !fNal.empty()) {
    fNal.insert(fNal.end(), frame, frame + frameSize);
    if (continues) return;
    nal = fNal.data();
    size = fNal.size();
  }
  // A framer asked to keep start codes leaves them in front of the NAL unit.
  if (size >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) {
    nal += 4;
    size -= 4;
  } else if (size >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
    nal += 3;
    size -= 3;
  }
  if (size > 0) {
    uint8_t type = nal[0] & 0x1F;
    // Sets seen in the stream replace those given at creation, so later descriptions follow the
    // stream.
    if (type == 7) fSPS.assign(nal, nal + size);
    if (type == 8) fPPS.assign(nal, nal + size);
    packNal(nal, size, endsAU, frameTimestamp(presentationTime));
  }
  // Cleared only after packNal, because nal may point into this buffer.
  fNal.clear();
  fBatch.endsAccessUnit = endsAU;
}

void H264VideoRTPSink::packNal(const uint8_t* nal, size_t size, bool endsAU, uint32_t ts) {
  // The 12 bytes are the fixed RTP header.
  const unsigned maxPayload = kMaxPacketSize - 12;
  if (size <= maxPayload) {
    addPacket(nullptr, 0, nal, static_cast<unsigned>(size), endsAU, ts);
    return;
  }
  // FU-A: indicator keeps F and NRI with type 28; header has S, E and the NAL type.
  uint8_t fu[2];
  // For a NAL header of 0x65 the indicator is 0x7C, and the FU header runs 0x85 for the first
  // fragment, 0x05 in between and 0x45 for the last.
  fu[0] = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
  const uint8_t type = nal[0] & 0x1F;
  // The NAL header byte is skipped, since the two FU bytes carry its bits and the receiver
  // rebuilds it from them.
  size_t pos = 1;
  const size_t chunk = maxPayload - 2;
  while (pos < size) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    // A unit that gets here is larger than maxPayload, so it yields at least two fragments and no
    // fragment is both first and last.
    bool first = pos == 1, last = pos + n == size;
    fu[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    addPacket(fu, 2, nal + pos, static_cast<unsigned>(n), last && endsAU, ts);
    pos += n;
  }
}
