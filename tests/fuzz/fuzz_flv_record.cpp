// The RTMP publisher's packaging of one ring record into FLV tags: the
// start-code scan, the parameter-set copies, the key-slice rewrite and the
// ADTS header reading, with the packets going to a sink instead of a server.
// The first byte chooses the kind (even: video, odd: audio) and, with the
// second, the record's time stamp step.
#include <cstddef>
#include <cstdint>

#include "libsrc/rtmp_sender.h"

namespace {

int sink(RtmpSender*, const RTMPPacket* p, void*) {
  volatile unsigned char last = p->m_nBodySize ? static_cast<unsigned char>(p->m_body[p->m_nBodySize - 1]) : 0;
  (void)last;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RtmpSender* h = [] {
    RtmpSender* s = rtmpsender_create("rtmp://127.0.0.1/live/fuzz", 0, 0);
    s->sink = sink;
    s->packet.m_nChannel = RTMP_MEDIA_CHANNEL;
    return s;
  }();
  static uint32_t ts = 0;
  if (size < 2) return 0;
  RtmpFrameParam p{};
  p.size = sizeof p;
  p.kind = (data[0] & 1) ? RTMP_KIND_AUDIO : RTMP_KIND_VIDEO;
  ts += data[1];
  p.vts = p.ats = ts;
  p.vts_valid = p.ats_valid = 1;
  p.bits = 16;
  p.samplerate = 44100;
  p.channels = 2;
  p.data = data + 2;
  p.bufsize = static_cast<int>(size - 2);
  rtmpsender_write(h, &p);
  return 0;
}
