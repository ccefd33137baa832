// The RTMP publisher handle: the FLV tags it builds (seen through its packet
// sink), its time stamps, refusals and log masking, and its connection
// against a real nginx-rtmp server (status, a server that stops reading).
#include <gtest/gtest.h>
#include <librtmp/log.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/rtmp_sender.h"
#include "nginx_rtmp.h"
#include "slice_shapes.h"
#include "support/test_media.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Packet {
  int type;
  uint32_t ts;
  bool large;
  Bytes body;
};

int capture(RtmpSender*, const RTMPPacket* p, void* ctx) {
  auto* out = static_cast<std::vector<Packet>*>(ctx);
  out->push_back({p->m_packetType, p->m_nTimeStamp, p->m_headerType == RTMP_PACKET_SIZE_LARGE,
                  Bytes(p->m_body, p->m_body + p->m_nBodySize)});
  return 1;
}

// One record as the publisher's thread describes it.
RtmpFrameParam record(const Bytes& data, int kind, uint32_t ts) {
  RtmpFrameParam p{};
  p.size = sizeof p;
  p.data = data.data();
  p.bufsize = static_cast<int>(data.size());
  p.kind = kind;
  p.vts = p.ats = ts;
  p.vts_valid = p.ats_valid = 1;
  p.bits = 16;
  p.samplerate = 48000;
  p.channels = 2;
  return p;
}

// A handle whose packets go to `out` instead of a server.
struct Sink {
  std::vector<Packet> out;
  RtmpSender* h = rtmpsender_create("rtmp://127.0.0.1/live/key", 0, 0);
  Sink() {
    h->sink = capture;
    h->sink_ctx = &out;
    h->packet.m_nChannel = RTMP_MEDIA_CHANNEL;  // as a connect leaves it
  }
  ~Sink() { rtmpsender_close(h); }
  int write(const Bytes& data, int kind, uint32_t ts) {
    RtmpFrameParam p = record(data, kind, ts);
    return rtmpsender_write(h, &p);
  }
};

uint32_t be32(const unsigned char* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The NAL units of an AVC video tag body (after its 5-byte header).
std::vector<Bytes> nal_units(const Bytes& body) {
  std::vector<Bytes> out;
  for (size_t i = 5; i + 4 <= body.size();) {
    uint32_t n = be32(&body[i]);
    out.emplace_back(body.begin() + i + 4, body.begin() + i + 4 + n);
    i += 4 + n;
  }
  return out;
}

// Length of the last NAL unit of an access unit (without its start code).
size_t last_nal_size(const Bytes& au) {
  size_t at = 0;
  for (size_t i = 0; i + 4 <= au.size(); i++)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) at = i + 4;
  return au.size() - at;
}

Bytes adts(int payload, int rate_index, int channels, bool crc) {
  const int header = crc ? 9 : 7;
  const int len = header + payload;
  Bytes f(len, 0x21);
  f[0] = 0xFF;
  f[1] = crc ? 0xF0 : 0xF1;
  f[2] = static_cast<unsigned char>(0x40 | (rate_index << 2) | (channels >> 2));
  f[3] = static_cast<unsigned char>(((channels & 3) << 6) | (len >> 11));
  f[4] = static_cast<unsigned char>(len >> 3);
  f[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
  f[6] = 0xFC;
  return f;
}

// What the handle prints on standard error (librtmp's log) while fn runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
  fflush(stderr);
  char path[] = "/tmp/rtmp_log_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return s;
}

std::vector<TestAu> frames() {
  static std::vector<TestAu> f = [] {
    X264Options o;
    o.frames = 30;
    o.keyint = 25;
    return encode_h264(o);
  }();
  return f;
}

TEST(RtmpFlv, KeyFrameAfterConnectThenInterFrame) {
  auto f = frames();
  ASSERT_TRUE(f[0].key);
  Sink s;
  ASSERT_EQ(s.write(f[0].bytes, RTMP_KIND_VIDEO, 5000), 0);
  ASSERT_EQ(s.write(f[1].bytes, RTMP_KIND_VIDEO, 5040), 0);
  ASSERT_EQ(s.out.size(), 3u);
  const Packet& seq = s.out[0];
  EXPECT_EQ(seq.type, 9);
  EXPECT_EQ(seq.ts, 0u);
  EXPECT_TRUE(seq.large) << "the first packet after the connect carries the stream id";
  ASSERT_GE(seq.body.size(), 16u);
  EXPECT_EQ(Bytes(seq.body.begin(), seq.body.begin() + 6), (Bytes{0x17, 0x00, 0, 0, 0, 1}));
  const Bytes& au = f[0].bytes;  // 00 00 00 01 67 profile compat level ...
  EXPECT_EQ(Bytes(seq.body.begin() + 6, seq.body.begin() + 9), Bytes(au.begin() + 5, au.begin() + 8));
  EXPECT_EQ(seq.body[9], 0xFF);
  EXPECT_EQ(seq.body[10], 0xE1);
  EXPECT_EQ(seq.body[13], 0x67);

  const Packet& key = s.out[1];
  EXPECT_EQ(key.ts, 0u);
  EXPECT_FALSE(key.large);
  EXPECT_EQ(Bytes(key.body.begin(), key.body.begin() + 5), (Bytes{0x17, 0x01, 0, 0, 0}));
  auto nals = nal_units(key.body);
  ASSERT_GE(nals.size(), 3u);
  EXPECT_EQ(nals.front()[0] & 0x1F, 7);
  EXPECT_EQ(nals[1][0] & 0x1F, 8);
  EXPECT_EQ(nals.back()[0] & 0x1F, 5);

  const Packet& inter = s.out[2];
  EXPECT_EQ(inter.ts, 40u);
  // No B-frames: the composition time stays 0.
  EXPECT_EQ(Bytes(inter.body.begin(), inter.body.begin() + 5), (Bytes{0x27, 0x01, 0, 0, 0}));
  EXPECT_EQ(nal_units(inter.body).size(), 1u);
}

TEST(RtmpFlv, StampsOfInterleavedStreams) {
  auto f = frames();
  Bytes aac = adts(100, 3, 2, false);
  struct Step {
    int kind;
    uint32_t in;
    uint32_t tag;  // stamp of the record's last tag
    const char* what;
  } steps[] = {
      {RTMP_KIND_VIDEO, 1000, 0, "key frame fixes the base"},
      {RTMP_KIND_VIDEO, 1100, 100, "video"},
      {RTMP_KIND_AUDIO, 1095, 101, "audio 5 ms before the last video: video + 1"},
      {RTMP_KIND_AUDIO, 1200, 200, "audio"},
      {RTMP_KIND_VIDEO, 1195, 202, "video 5 ms before the last audio: audio + 2"},
      {RTMP_KIND_VIDEO, 1195, 212, "video that does not advance: previous + 10"},
      {RTMP_KIND_AUDIO, 1190, 213, "audio behind the last video: video + 1"},
      {RTMP_KIND_AUDIO, 1190, 223, "audio that does not advance: previous + 10"},
  };
  Sink s;
  int v = 0;
  for (const Step& st : steps) {
    const Bytes& data = st.kind == RTMP_KIND_VIDEO ? f[v++].bytes : aac;
    ASSERT_EQ(s.write(data, st.kind, st.in), 0) << st.what;
    ASSERT_FALSE(s.out.empty());
    EXPECT_EQ(s.out.back().ts, st.tag) << st.what;
  }
}

TEST(RtmpFlv, AudioTagsFollowTheActualRateAndCutTheAdtsHeader) {
  struct Case {
    int rate_index, channels;
    bool crc;
    Bytes config;
    unsigned char sound;
  } cases[] = {
      {3, 2, false, {0x11, 0x90, 0x56, 0xE5, 0x00}, 0xAF},  // 48000 Hz stereo
      {4, 2, false, {0x12, 0x10, 0x56, 0xE5, 0x00}, 0xAF},  // 44100 Hz stereo
      {7, 1, true, {0x13, 0x88, 0x56, 0xE5, 0x00}, 0xAA},   // 22050 Hz mono, CRC-protected
  };
  for (const Case& c : cases) {
    Sink s;
    Bytes frame = adts(293, c.rate_index, c.channels, c.crc);
    ASSERT_EQ(s.write(frame, RTMP_KIND_AUDIO, 10), 0);
    ASSERT_EQ(s.out.size(), 2u);
    EXPECT_EQ(s.out[0].type, 8);
    Bytes want = {c.sound, 0};
    want.insert(want.end(), c.config.begin(), c.config.end());
    EXPECT_EQ(s.out[0].body, want) << c.rate_index;
    EXPECT_EQ(s.out[1].body.size(), 2u + 293u) << "the payload behind the 2-byte audio header";
    EXPECT_EQ(s.out[1].body[0], c.sound);
    EXPECT_EQ(s.out[1].body[1], 1);
    EXPECT_EQ(s.out[1].body[2], 0x21) << "the ADTS header is cut whole";
  }
  // A rate change sends the sequence header again.
  Sink s;
  ASSERT_EQ(s.write(adts(50, 3, 2, false), RTMP_KIND_AUDIO, 10), 0);
  ASSERT_EQ(s.write(adts(50, 3, 2, false), RTMP_KIND_AUDIO, 33), 0);
  ASSERT_EQ(s.write(adts(50, 4, 2, false), RTMP_KIND_AUDIO, 56), 0);
  ASSERT_EQ(s.out.size(), 5u);
  EXPECT_EQ(s.out[3].body[1], 0);
  EXPECT_EQ(s.out[3].body[2], 0x12);
}

TEST(RtmpFlv, KeySliceThatIsNotIdrIsRewritten) {
  Bytes key = key_frame(Shape{"encoder's shape"});
  Sink s;
  std::vector<int> ids;
  for (int i = 0; i < 130; i++) {
    ASSERT_EQ(s.write(key, RTMP_KIND_VIDEO, 40u * i), 0);
    auto nals = nal_units(s.out.back().body);
    const Bytes& slice = nals.back();
    ASSERT_EQ(slice[0], 0x65);
    ASSERT_EQ(slice.size(), last_nal_size(key) + 2);
    ids.push_back(idr_pic_id(slice.data() + 1, slice.size() - 1));
  }
  EXPECT_EQ(ids[0], 127);
  EXPECT_EQ(ids[1], 128);
  EXPECT_EQ(ids[127], 254);
  EXPECT_EQ(ids[128], 127);
}

// Only slices are taken to the end of the record unscanned: a long SEI in
// front of the slice stays an SEI, and the slice behind it goes out.
TEST(RtmpFlv, LongSeiInFrontOfTheSlice) {
  Bytes key = key_frame(Shape{"encoder's shape"});
  const size_t slice_at = key.size() - last_nal_size(key) - 4;
  Bytes sei = {0, 0, 0, 1, 0x06, 0x05};
  sei.resize(sei.size() + 400, 0x44);
  sei.push_back(0x80);
  key.insert(key.begin() + static_cast<long>(slice_at), sei.begin(), sei.end());
  Sink s;
  ASSERT_EQ(s.write(key, RTMP_KIND_VIDEO, 0), 0);
  ASSERT_EQ(s.out.size(), 2u);
  auto nals = nal_units(s.out[1].body);
  ASSERT_EQ(nals.size(), 4u);
  EXPECT_EQ(nals[2], Bytes(sei.begin() + 4, sei.end()));
  EXPECT_EQ(nals[3][0], 0x65);
}

TEST(RtmpFlv, RefusalsAndALargeKeyFrame) {
  Sink s;
  EXPECT_EQ(s.write(Bytes{0, 0, 1, 0x65, 1, 2, 3}, RTMP_KIND_VIDEO, 0), RTMPSENDER_ENOSTART) << "3-byte start codes";
  EXPECT_EQ(s.write(Bytes{0, 0, 0, 1}, RTMP_KIND_VIDEO, 0), RTMPSENDER_ENOSTART) << "empty NAL unit";
  RtmpFrameParam none{};
  EXPECT_EQ(rtmpsender_write(s.h, &none), RTMPSENDER_EPARAM);
  EXPECT_EQ(rtmpsender_write(nullptr, &none), RTMPSENDER_EHANDLE);
  RtmpSenderStatus st{};
  int len = 143;
  EXPECT_EQ(rtmpsender_getparam(s.h, 0, &st, &len), RTMPSENDER_ESTATUS);

  // A key frame above the 1 MiB packet body: the body grows.
  auto f = frames();
  Bytes big = f[0].bytes;
  Bytes filler(1600000, 0x5A);
  big.insert(big.end(), filler.begin(), filler.end());  // the IDR slice grows
  ASSERT_EQ(s.write(big, RTMP_KIND_VIDEO, 0), 0);
  ASSERT_EQ(s.out.size(), 2u);
  EXPECT_EQ(nal_units(s.out[1].body).back().size(), last_nal_size(f[0].bytes) + filler.size());
}

TEST(RtmpLinkLog, StreamKeyMaskedInLibrtmpLines) {
  const int port = NginxRtmp::free_port();  // nothing listens there
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/SeCrEtKey?token=Tok3n";
  RtmpSender* h = rtmpsender_create(url.c_str(), 0, 0);
  ASSERT_NE(h, nullptr);
  RTMP_LogSetLevel(RTMP_LOGDEBUG);
  Bytes au = frames()[0].bytes;
  RtmpFrameParam p = record(au, RTMP_KIND_VIDEO, 0);
  std::string log = stderr_of([&] {
    EXPECT_EQ(rtmpsender_write(h, &p), RTMPSENDER_ECONNECT);
    RTMP_Log(RTMP_LOGERROR, "server said: %s", url.c_str() + url.find("SeCrEtKey"));
  });
  RTMP_LogSetLevel(RTMP_LOGERROR);
  rtmpsender_close(h);
  EXPECT_NE(log.find("failed to connect socket. 111"), std::string::npos) << log;
  EXPECT_NE(log.find("server said: ****\n"), std::string::npos) << log;
  EXPECT_NE(log.find("rtmp close processing"), std::string::npos) << log;
  EXPECT_EQ(log.find("SeCrEtKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tok3n"), std::string::npos) << log;
}

TEST(RtmpLinkLog, UnusableUrlIsReportedOnce) {
  const std::string too_long = "rtmp://127.0.0.1/live/" + std::string(600, 'k');
  for (const std::string& url : {std::string("rtmp://"), too_long}) {
    RtmpSender* h = rtmpsender_create(url.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    Bytes au = frames()[0].bytes;
    RtmpFrameParam p = record(au, RTMP_KIND_VIDEO, 0);
    std::string log = stderr_of([&] {
      for (int i = 0; i < 3; i++) EXPECT_EQ(rtmpsender_write(h, &p), RTMPSENDER_ECONNECT);
    });
    rtmpsender_close(h);
    size_t first = log.find("rtmp url invalid");
    EXPECT_NE(first, std::string::npos) << url.substr(0, 40) << log;
    EXPECT_EQ(log.find("rtmp url invalid", first + 1), std::string::npos) << log;
  }
}

// Against a real server: the status while connected and after reconnects,
// and a server that stops reading ends the session by the send time-out.
TEST(RtmpServer, StatusAndAServerThatStopsReading) {
  NginxRtmp nginx;
  ASSERT_TRUE(nginx.start());
  RtmpSender* h = rtmpsender_create(nginx.url("unitKey").c_str(), 0, 0);
  ASSERT_NE(h, nullptr);
  auto f = frames();
  auto write = [&](const Bytes& b, uint32_t ts) {
    RtmpFrameParam p = record(b, RTMP_KIND_VIDEO, ts);
    return rtmpsender_write(h, &p);
  };
  auto status = [&] {
    RtmpSenderStatus st{};
    int len = sizeof st;
    EXPECT_EQ(rtmpsender_getparam(h, 0, &st, &len), 0);
    EXPECT_EQ(st.size, 144u);
    return st;
  };
  EXPECT_EQ(status().connected, 0u);
  // librtmp's debug lines of the connect and publish exchange name the
  // stream; none shows the key.
  RTMP_LogSetLevel(RTMP_LOGDEBUG);
  std::string log = stderr_of([&] { ASSERT_EQ(write(f[0].bytes, 0), 0); });
  RTMP_LogSetLevel(RTMP_LOGERROR);
  EXPECT_NE(log.find("publish"), std::string::npos) << log;
  EXPECT_EQ(log.find("unitKey"), std::string::npos) << log;
  RtmpSenderStatus s1 = status();
  EXPECT_EQ(s1.connected, 1u);
  EXPECT_GT(s1.bytes_sent, f[0].bytes.size()) << "handshake, commands and the frame";

  // nginx stops reading: the socket buffers fill, a send times out, the
  // session closes and the status shows it.
  nginx.pause();
  Bytes big = f[0].bytes;
  big.resize(big.size() + 400000, 0x5A);
  int r = 0;
  for (int i = 1; i < 2000 && r == 0; i++) r = write(big, 40u * i);
  EXPECT_EQ(r, RTMPSENDER_ESEND);
  RtmpSenderStatus s2 = status();
  EXPECT_EQ(s2.connected, 0u);
  EXPECT_EQ(s2.ms_connected, 0u);
  EXPECT_GT(s2.bytes_sent, s1.bytes_sent);
  nginx.resume();

  // The next record reconnects and starts again with the sequence header;
  // the byte count keeps what earlier sessions sent.
  ASSERT_EQ(write(f[0].bytes, 100000), 0);
  RtmpSenderStatus s3 = status();
  EXPECT_EQ(s3.connected, 1u);
  EXPECT_GT(s3.bytes_sent, s2.bytes_sent);
  EXPECT_EQ(h->video_header_pending, 0);
  EXPECT_EQ(rtmpsender_close(h), 0);
}

// The publishing object with network type 8: its thread reads the ring,
// publishes, and the status reaches option 16; the stop ends the thread,
// which gives its reader slot back.
TEST(RtmpServer, PublishingObjectReportsItsStatus) {
  NginxRtmp nginx;
  ASSERT_TRUE(nginx.start());
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = QEL_MMNP_NET_RTMP;
  const std::string url = nginx.url("objKey");
  strncpy(p.url, url.c_str(), sizeof p.url - 1);
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(qel_mmnp_start(o), 0);
  auto f = frames();
  Qel_Mmnp_Status st{};
  bool connected = false;
  for (int round = 0; round < 100 && !connected; round++) {  // up to 20 s of stream
    for (size_t i = 0; i < f.size(); i++) {
      Qel_Mmnp_AvData av{};
      av.type = f[i].key ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
      av.data = f[i].bytes.data();
      av.len = static_cast<int>(f[i].bytes.size());
      ASSERT_GT(qel_mmnp_putdata_tolib(o, &av), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    ASSERT_EQ(qel_mmnp_getopt(o, QEL_MMNP_OPT_STATUS, &st, sizeof st), 0);
    connected = st.connected == 1 && st.bytes_sent > f[0].bytes.size();
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(qel_mmnp_stop(o), 0);
  EXPECT_EQ(o->ring->reader_flag[0], 0);
  qel_mmnp_close(o);
}

}  // namespace
