// The H.264 and AAC RTP payload formats, fed through the H.264 framer the way
// the encoder's frames are: whole access units, over-size ones in pieces.
#include <gtest/gtest.h>

#include <memory>

#include "rtsp_test_support.h"

namespace {

struct Env {
  std::unique_ptr<BasicTaskScheduler> sched{BasicTaskScheduler::createNew(10000)};
  UsageEnvironment* env = BasicUsageEnvironment::createNew(*sched);
  ~Env() { EXPECT_TRUE(env->reclaim()); }  // every object was closed
};

void stopLoop(void* p) { *static_cast<char*>(p) = 1; }

// Plays `source` into `sink` to its end and returns what the sink sent.
BatchRecorder playAll(Env& e, RTPSink* sink, FramedSource* source) {
  BatchRecorder rec;
  RTPDestination d;
  d.clientSessionId = 1;
  d.tcp = &rec;
  sink->addDestination(d);
  sink->setDestinationActive(1, true);
  char done = 0;
  sink->startPlaying(*source, stopLoop, &done);
  e.sched->doEventLoop(&done);
  return rec;
}

struct Nal {
  std::vector<uint8_t> bytes;
  uint32_t ts;
  bool marker;
};

// Reassembles single NAL unit and FU-A packets; checks the FU-A flags on the way.
std::vector<Nal> depacketize(const BatchRecorder& rec) {
  std::vector<Nal> out;
  bool inFu = false;
  for (const auto& raw : rec.packets) {
    RtpPacket p = parseRtp(raw);
    uint8_t type = p.payload[0] & 0x1F;
    if (type != 28) {
      EXPECT_FALSE(inFu) << "FU-A ended without its E bit";
      EXPECT_LE(raw.size(), 1400u);
      out.push_back({p.payload, p.ts, p.marker});
      continue;
    }
    uint8_t fuHeader = p.payload[1];
    bool start = fuHeader & 0x80, end = fuHeader & 0x40;
    EXPECT_EQ(start, !inFu);
    if (start) out.push_back({{static_cast<uint8_t>((p.payload[0] & 0xE0) | (fuHeader & 0x1F))}, p.ts, false});
    EXPECT_EQ(out.back().ts, p.ts);
    out.back().bytes.insert(out.back().bytes.end(), p.payload.begin() + 2, p.payload.end());
    EXPECT_TRUE(!p.marker || end) << "marker on an FU-A packet that is not the last";
    out.back().marker = p.marker;
    inFu = !end;
  }
  EXPECT_FALSE(inFu);
  return out;
}

std::vector<uint8_t> strip(const std::vector<uint8_t>& annexB) { return {annexB.begin() + 4, annexB.end()}; }

class H264Packetizing : public ::testing::TestWithParam<unsigned> {};

// A 600000-byte key frame (larger than OutPacketBuffer::maxSize and than the
// source's pieces) arrives whole in FU-A fragments; small NAL units go as
// single packets; the marker is on the last packet of each access unit only,
// also when a picture has two slices; timestamps step by 90000 / fps.
TEST_P(H264Packetizing, NalUnitsArriveWholeWithMarkerOnAccessUnitEnd) {
  Env e;
  OutPacketBuffer::maxSize = 524288;
  auto sps = withStartCode(testSps()), pps = withStartCode(testPps());
  auto idr = nal(0x65, 600000), p1 = nal(0x41, 500), p2a = nal(0x41, 3000), p2b = nal(0x41, 800, 0x40);
  auto* src = new FrameListSource(*e.env, {concat({sps, pps, idr}), p1, concat({p2a, p2b})}, 0, false);
  src->fMaxFrame = GetParam();
  auto* framer = new RateFramer(*e.env, src, 30);
  Groupsock gs(*e.env, -1, Port(0));
  RTPSink* sink = H264VideoRTPSink::createNew(*e.env, &gs, 96);
  BatchRecorder rec = playAll(e, sink, framer);
  std::vector<Nal> nals = depacketize(rec);

  std::vector<std::vector<uint8_t>> want = {testSps(), testPps(), strip(idr), strip(p1), strip(p2a), strip(p2b)};
  ASSERT_EQ(nals.size(), want.size());
  std::vector<bool> markers = {false, false, true, true, false, true};
  std::vector<uint32_t> tsStep = {0, 0, 0, 3000, 6000, 6000};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(nals[i].bytes.size(), want[i].size()) << i;
    EXPECT_TRUE(nals[i].bytes == want[i]) << "NAL " << i << " differs";
    EXPECT_EQ(nals[i].marker, markers[i]) << i;
    EXPECT_EQ(nals[i].ts - nals[0].ts, tsStep[i]) << i;
  }
  // Sequence numbers run without a gap.
  for (size_t i = 1; i < rec.packets.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(parseRtp(rec.packets[i]).seq - parseRtp(rec.packets[i - 1]).seq), 1);
  }
  Medium::close(sink);
  Medium::close(framer);
}

// Source pieces: 64 KiB reads (no frame size stated), the encoder source's
// 524288, and a tiny piece size that splits start codes.
INSTANTIATE_TEST_SUITE_P(InputPieceSize, H264Packetizing, ::testing::Values(0u, 524288u, 5u));

TEST(H264Packetizing, FrameRateChangeReachesTheTimestamps) {
  Env e;
  auto sps = withStartCode(testSps()), pps = withStartCode(testPps());
  std::vector<std::vector<uint8_t>> frames = {concat({sps, pps, nal(0x65, 2000)})};
  for (int i = 0; i < 5; ++i) frames.push_back(nal(0x41, 300));
  auto* src = new FrameListSource(*e.env, frames, 0, false);
  auto* framer = new RateFramer(*e.env, src, 30);
  src->fOnFrame = [framer](size_t i) {
    if (i == 3) framer->SetFramerate(25);
  };
  Groupsock gs(*e.env, -1, Port(0));
  RTPSink* sink = H264VideoRTPSink::createNew(*e.env, &gs, 96);
  std::vector<Nal> nals = depacketize(playAll(e, sink, framer));
  ASSERT_EQ(nals.size(), 8u);
  EXPECT_EQ(nals[3].ts - nals[2].ts, 3000u);  // first picture to second at 30 fps
  EXPECT_EQ(nals[7].ts - nals[6].ts, 3600u);  // the last two at 25 fps
  Medium::close(sink);
  Medium::close(framer);
}

// A live source's access units keep the times it gives them, whatever the
// frame rate says (a capture that slows from 25 to 10 pictures a second);
// an access unit whose time does not move on steps by the frame rate. The
// same with every piece size, the tiny one splitting start codes.
TEST(H264Packetizing, AccessUnitsKeepTheTimesTheirSourceGives) {
  for (unsigned piece : {0u, 524288u, 5u}) {
    SCOPED_TRACE(piece);
    Env e;
    auto sps = withStartCode(testSps()), pps = withStartCode(testPps());
    std::vector<std::vector<uint8_t>> frames = {concat({sps, pps, nal(0x65, 2000)})};
    for (int i = 0; i < 5; ++i) frames.push_back(nal(0x41, 300));
    auto* src = new FrameListSource(*e.env, frames, 0, false);
    src->fMaxFrame = piece;
    // 40 ms, 40 ms, 100 ms, 100 ms, then a time that does not advance.
    src->fTimes = {{2000, 0}, {2000, 40000}, {2000, 80000}, {2000, 180000}, {2000, 280000}, {2000, 280000}};
    auto* framer = new RateFramer(*e.env, src, 25);
    Groupsock gs(*e.env, -1, Port(0));
    RTPSink* sink = H264VideoRTPSink::createNew(*e.env, &gs, 96);
    std::vector<Nal> nals = depacketize(playAll(e, sink, framer));
    // SPS, PPS and the IDR slice share the first access unit's time.
    ASSERT_EQ(nals.size(), 8u);
    EXPECT_EQ(nals[2].ts, nals[0].ts);
    std::vector<uint32_t> steps;
    for (size_t i = 3; i < nals.size(); ++i) steps.push_back(nals[i].ts - nals[i - 1].ts);
    EXPECT_EQ(steps, (std::vector<uint32_t>{3600, 3600, 9000, 9000, 3600}));
    Medium::close(sink);
    Medium::close(framer);
  }
}

// A source that always has the next access unit ready (a client far behind
// its ring) is asked within the pass for the rest of an access unit, but the
// loop gets a pass after at most two whole access units, so other clients and
// requests are not held up; audio frames (each one access unit) likewise.
TEST(RtpSinkPacing, ASourceWithABacklogLeavesPassesToTheLoop) {
  // A clock that moves 100 ms at every look: every access unit is overdue.
  int64_t now = 0;
  struct {
    std::unique_ptr<BasicTaskScheduler> sched;
    UsageEnvironment* env;
  } e;
  e.sched.reset(BasicTaskScheduler::createNew(1000, [&now] { return now += 100000; }));
  e.env = BasicUsageEnvironment::createNew(*e.sched);
  auto sps = withStartCode(testSps()), pps = withStartCode(testPps());
  Groupsock gs(*e.env, -1, Port(0));
  auto* video = new FrameListSource(*e.env, {concat({sps, pps, nal(0x65, 3000)}), nal(0x41, 300)}, 0, true);
  auto* framer = new RateFramer(*e.env, video, 30);
  RTPSink* videoSink = H264VideoRTPSink::createNew(*e.env, &gs, 96);
  auto* audio = new FrameListSource(*e.env, {std::vector<uint8_t>(200, 0x21)}, 0, true);
  RTPSink* audioSink = MPEG4GenericRTPSink::createNew(*e.env, &gs, 97, 48000, "audio", "AAC-hbr", "1190", 2);
  BatchRecorder videoRec, audioRec;
  RTPSink* sinks[2] = {videoSink, audioSink};
  BatchRecorder* recs[2] = {&videoRec, &audioRec};
  for (int i = 0; i < 2; ++i) {
    RTPDestination d;
    d.clientSessionId = 1;
    d.tcp = recs[i];
    sinks[i]->addDestination(d);
    sinks[i]->setDestinationActive(1, true);
  }
  char done = 0;
  videoSink->startPlaying(*framer, stopLoop, &done);
  audioSink->startPlaying(*audio, stopLoop, &done);
  auto accessUnits = [](const BatchRecorder& r) {
    size_t n = 0;
    for (const auto& p : r.packets) n += parseRtp(p).marker;
    return n;
  };
  size_t video0 = accessUnits(videoRec), audio0 = accessUnits(audioRec);
  constexpr int kPasses = 20;
  for (int pass = 0; pass < kPasses; ++pass) e.sched->SingleStep();
  const size_t videoSent = accessUnits(videoRec) - video0, audioSent = accessUnits(audioRec) - audio0;
  // Both went on (one does not starve the other), neither ran away.
  EXPECT_GE(videoSent, static_cast<size_t>(kPasses) / 2);
  EXPECT_LE(videoSent, 2u * kPasses + 2);
  EXPECT_GE(audioSent, static_cast<size_t>(kPasses) / 2);
  EXPECT_LE(audioSent, 2u * kPasses + 2);
  // Every access unit's packets whole: the sequence runs without a gap.
  for (size_t i = 1; i < videoRec.packets.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(parseRtp(videoRec.packets[i]).seq - parseRtp(videoRec.packets[i - 1]).seq), 1);
  }
  Medium::close(videoSink);
  Medium::close(framer);
  Medium::close(audioSink);
  Medium::close(audio);
  EXPECT_TRUE(e.env->reclaim());
}

TEST(H264Sdp, Base64MatchesRfc4648Vectors) {
  const char* in[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* out[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(in[i]), strlen(in[i])), out[i]);
  }
}

// packetization-mode=1 is always declared (FU-A is mode 1); the parameter
// sets and profile-level-id come once they are known: given at creation, or
// seen in the stream being played.
TEST(H264Sdp, FmtpLineDeclaresModeOneAndParameterSetsWhenKnown) {
  Env e;
  Groupsock gs(*e.env, -1, Port(0));
  const std::string sprop = "Z2QAH6zZQFAFuwEQAAADABAAAAMDwPGDGWA=,aOvjyyLA";
  RTPSink* bare = H264VideoRTPSink::createNew(*e.env, &gs, 97);
  EXPECT_STREQ(bare->auxSDPLine(), "a=fmtp:97 packetization-mode=1\r\n");
  RTPSink* given = H264VideoRTPSink::createNew(*e.env, &gs, 96, testSps().data(), testSps().size(),
                                               testPps().data(), testPps().size());
  EXPECT_EQ(std::string(given->auxSDPLine()),
            "a=fmtp:96 packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=" + sprop + "\r\n");

  auto* src = new FrameListSource(
      *e.env, {concat({withStartCode(testSps()), withStartCode(testPps()), nal(0x65, 100)})}, 0, false);
  auto* framer = new RateFramer(*e.env, src, 30);
  playAll(e, bare, framer);
  EXPECT_EQ(std::string(bare->auxSDPLine()),
            "a=fmtp:97 packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=" + sprop + "\r\n");
  Medium::close(bare);
  Medium::close(given);
  Medium::close(framer);
}

// RFC 3640 AAC-hbr: AU-headers-length 16, then the 13-bit size and 3-bit
// index; one frame per packet with the marker, a frame too big for one packet
// in fragments that each carry the whole size, the marker on the last only.
TEST(AacPacketizing, AuHeaderSizeAndMarker) {
  Env e;
  Groupsock gs(*e.env, -1, Port(0));
  RTPSink* sink = MPEG4GenericRTPSink::createNew(*e.env, &gs, 96, 48000, "audio", "AAC-hbr", "1190", 2);
  EXPECT_STREQ(sink->auxSDPLine(),
               "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
               "indexdeltalength=3;config=1190\r\n");
  char* rtpmap = sink->rtpmapLine();
  EXPECT_STREQ(rtpmap, "a=rtpmap:96 MPEG4-GENERIC/48000/2\r\n");
  delete[] rtpmap;

  std::vector<uint8_t> small(300, 0x21), big(2000, 0x42);
  auto* src = new FrameListSource(*e.env, {small, big}, 0, false);
  BatchRecorder rec = playAll(e, sink, src);
  ASSERT_EQ(rec.packets.size(), 3u);
  auto a = parseRtp(rec.packets[0]), b1 = parseRtp(rec.packets[1]), b2 = parseRtp(rec.packets[2]);
  EXPECT_EQ(a.payload[0], 0);
  EXPECT_EQ(a.payload[1], 16);
  EXPECT_EQ(((a.payload[2] << 8) | a.payload[3]) >> 3, 300);
  EXPECT_EQ(a.payload.size(), 304u);
  EXPECT_TRUE(a.marker);
  EXPECT_EQ(((b1.payload[2] << 8) | b1.payload[3]) >> 3, 2000);
  EXPECT_EQ(((b2.payload[2] << 8) | b2.payload[3]) >> 3, 2000);
  EXPECT_FALSE(b1.marker);
  EXPECT_TRUE(b2.marker);
  EXPECT_EQ(b1.payload.size() - 4 + b2.payload.size() - 4, 2000u);
  EXPECT_EQ(b1.ts, b2.ts);
  Medium::close(sink);
  Medium::close(src);
}

}  // namespace
