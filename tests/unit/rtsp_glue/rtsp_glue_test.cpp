// The RTSP glue: its rules, its ring sources driven on a scheduler, and the
// RTSP thread driven from outside by a raw-socket RTSP client.
#include "libsrc/rtsp_glue/rtsp_glue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mono_clock.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/rtsp_glue/webcam_media.h"
#include "rtsp/live_media.h"
#include "support/free_port.h"
#include "support/rtsp_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- rules ----

TEST(RtspRules, StreamNames) {
  // The names sit on both sides of each limit: 2 characters give the fallback and 3 are kept, 63
  // are kept and 64 are replaced, and a dot, an empty string or null gives the fallback too. n64
  // and n63 must outlive the loop, since the table holds only their c_str() pointers.
  const std::string n64(64, 'a'), n63(63, 'b');
  struct Case {
    const char* configured;
    const char* expect;
  } cases[] = {
      {"cam.1", "webcam"}, {"ab", "webcam"}, {n64.c_str(), "webcam"}, {"", "webcam"},
      {nullptr, "webcam"}, {"live", "live"}, {"abc", "abc"},         {n63.c_str(), n63.c_str()},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(qmn_rtsp_stream_name(c.configured, "webcam"), c.expect) << (c.configured ? c.configured : "null");
  EXPECT_STREQ(qmn_rtsp_stream_name("x.y", "webcam1"), "webcam1");
}

TEST(RtspRules, Ports) {
  // 553 and 554 are the two sides of the lower limit: a port below 554, 0 included, becomes 8554,
  // and from 554 on the given port is kept.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 8554}, {553, 8554}, {554, 554}, {8000, 8000}};
  for (auto c : cases) EXPECT_EQ(qmn_rtsp_port(c.first), c.second) << c.first;
}

TEST(RtspRules, AacConfigStrings) {
  // The text is the AudioSpecificConfig in hex: 5 bits of object type, 4 of frequency index, 4 of
  // channels, 3 zero bits. For 44100 Hz stereo that is 00010 0100 0010 000, so 1210. For 50000 Hz
  // the index is 1111 and the rate follows in 24 bits (00C350), which gives 178061a810.
  struct Case {
    int rate, channels;
    const char* text;
  } cases[] = {
      {44100, 2, "1210"}, {48000, 2, "1190"}, {48000, 1, "1188"}, {8000, 2, "1590"}, {96000, 2, "1010"},
      // Rates outside the table: the explicit-frequency form.
      {50000, 2, "178061a810"}, {64001, 1, "17807d0088"},
  };
  for (const Case& c : cases) {
    // The long form is 5 bytes, so 10 hex digits and the terminator fill this buffer exactly.
    char out[11];
    qmn_aac_config(c.rate, c.channels, out);
    EXPECT_STREQ(out, c.text) << c.rate << " Hz, " << c.channels << " channels";
  }
}

TEST(RtspRules, VideoFrameDuration) {
  // The value is the frame period in microseconds less 1000, never below 0: 30 frames/s give 33333
  // - 1000 = 32333, 1000 give exactly 0, and 2000 would give -500 and are held at 0. A rate of 0
  // or less counts as 25, so 40000 - 1000 = 39000.
  const std::pair<double, unsigned> cases[] = {{0, 39000}, {-3, 39000}, {25, 39000}, {30, 32333},
                                               {1000, 0},  {2000, 0},   {60000, 0}};
  for (auto c : cases) EXPECT_EQ(qmn_video_frame_duration(c.first), c.second) << c.first;
}

// ---- sources on a scheduler ----

struct Delivery {
  std::vector<uint8_t> bytes;
  unsigned truncated = 0;
  timeval pts{};
  unsigned duration = 0;
  bool got = false;
};

// Runs inside SingleStep() when the source has a frame. Only the size is noted here, by resizing
// bytes; the contents are still in the fixture's buf, and next() copies them over once the loop
// has returned.
void afterGetting(void* p, unsigned size, unsigned truncated, timeval pts, unsigned duration) {
  auto* d = static_cast<Delivery*>(p);
  d->truncated = truncated;
  d->pts = pts;
  d->duration = duration;
  d->got = true;
  d->bytes.resize(size);
}

// A closed source also counts as an answer, so that next() stops waiting. The two outcomes differ
// in bytes, which stays empty here.
void onClose(void* p) { static_cast<Delivery*>(p)->got = true; }

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler = BasicTaskScheduler::createNew(10000);
    env = BasicUsageEnvironment::createNew(*scheduler);
    video = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
    audio = qel_ring_buffer_send_init(QEL_RING_AUDIO_SIZE, QEL_MMNP_PACK_RAW, nullptr);
    pthread_mutex_init(&mutex, nullptr);
    // The sources get pointers to the fixture's members, not values. A test can therefore change
    // samplerate or set quit while a source is open and see the source react. The initialiser goes
    // by position, so its order must follow the fields of common_args.
    args = {video, audio, &samplerate, 0, &fps, &quit, &counter, &mutex};
  }
  // Each test closes its own source before this runs. The environment goes before the scheduler it
  // was created on, and the rings and the mutex, which args points to, go last.
  void TearDown() override {
    env->reclaim();
    delete scheduler;
    qel_ring_buffer_close(video);
    qel_ring_buffer_close(audio);
    pthread_mutex_destroy(&mutex);
  }
  // The microseconds stay 0, so the times of two frames differ by whole seconds. The ASSERT leaves
  // only this helper: a failed put marks the test as failed, but the test goes on.
  void put(Qel_Ring_Buffer* ring, int type, const std::vector<uint8_t>& data, uint32_t sec) {
    Qel_Mmnp_AvData av{};
    av.type = type;
    av.data = const_cast<unsigned char*>(data.data());
    av.len = static_cast<int32_t>(data.size());
    av.tv_sec = sec;
    ASSERT_GT(qel_ring_buffer_putdata(ring, &av), 0);
  }
  // Asks the source for one frame and runs the loop until it answers.
  Delivery next(FramedSource* s, unsigned maxSize) {
    Delivery d;
    buf.assign(maxSize, 0);
    s->getNextFrame(buf.data(), maxSize, afterGetting, &d, onClose, &d);
    // The limit turns a source that never answers into a Delivery with got still false, instead of
    // a test that hangs.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!d.got && Clock::now() < end) scheduler->SingleStep();
    // Until here bytes has the right length but only zeros; it now takes that many bytes from the
    // front of buf. The length must not exceed maxSize, the size buf was given above.
    d.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(d.bytes.size()));
    return d;
  }

  BasicTaskScheduler* scheduler;
  UsageEnvironment* env;
  Qel_Ring_Buffer* video;
  Qel_Ring_Buffer* audio;
  int32_t samplerate = 48000;
  uint16_t fps = 25;
  std::atomic<int> quit{0};
  int counter = 0;
  pthread_mutex_t mutex;
  common_args args;
  std::vector<uint8_t> buf;
};

// Builds one ADTS frame, with a 7-byte header, or 9 bytes when a CRC follows. The length field
// counts the header too: 3 payload bytes without CRC make 10, so the fifth byte is 10 >> 3 = 1 and
// the sixth is (2 << 5) | 0x1F = 0x5F. The two top bits of the length stay 0 in the fourth byte,
// so a whole frame must be shorter than 2048 bytes.
std::vector<uint8_t> adts(bool crc, std::vector<uint8_t> payload) {
  const size_t hdr = crc ? 9 : 7;
  const size_t len = hdr + payload.size();
  std::vector<uint8_t> f = {0xFF, static_cast<uint8_t>(crc ? 0xF0 : 0xF1), 0x4C, 0x80,
                            static_cast<uint8_t>(len >> 3), static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
  if (crc) f.insert(f.end(), {0xAB, 0xCD});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST_F(SourceTest, AdtsHeadersAreStrippedAndEmptyFramesSkipped) {
  auto* src = new ADTSAudioStreamerSource(*env, 2, 48000, &args);
  ASSERT_TRUE(src->hasReaderSlot());
  // An AAC frame holds 1024 samples: 1024 * 1000000 / 48000 = 21333 microseconds, rounded down. At
  // 44100 Hz, further on, the same sum gives 23219.
  EXPECT_EQ(src->frameDurationUs(), 21333u);
  put(audio, QEL_MMNP_FRAME_AAC, adts(false, {1, 2, 3}), 100);
  put(audio, QEL_MMNP_FRAME_AAC, adts(true, {4, 5}), 101);
  put(audio, QEL_MMNP_FRAME_AAC, adts(false, {}), 102);  // header only
  put(audio, QEL_MMNP_FRAME_AAC, adts(true, {}), 103);
  put(audio, QEL_MMNP_FRAME_AAC, adts(false, {6}), 104);
  // Five puts lead to three answers. The two header-only frames are passed over inside the third
  // request, which therefore brings the frame put with second 104, 4 seconds after the first one.
  const std::vector<std::vector<uint8_t>> expect = {{1, 2, 3}, {4, 5}, {6}};
  // Hand-off times (monotonic) become times of day, one second apart as given.
  const long secs[] = {0, 1, 4};
  long first = 0;
  for (size_t i = 0; i < expect.size(); i++) {
    Delivery d = next(src, 4096);
    ASSERT_TRUE(d.got);
    EXPECT_EQ(d.bytes, expect[i]) << i;
    if (i == 0) first = d.pts.tv_sec;
    EXPECT_EQ(d.pts.tv_sec - first, secs[i]) << i;
    EXPECT_EQ(d.duration, 21333u);
  }
  // A live rate change reaches the frame duration.
  samplerate = 44100;
  put(audio, QEL_MMNP_FRAME_AAC, adts(false, {7}), 105);
  EXPECT_EQ(next(src, 4096).duration, 23219u);
  Medium::close(src);
}

TEST_F(SourceTest, OversizeVideoFrameComesInPiecesWithItsTime) {
  auto* src = new WebcamFrameSource(*env, 0, &args);
  EXPECT_EQ(src->frameDurationUs(), 39000u);
  std::vector<uint8_t> big(600000);
  // The pattern runs through all 256 byte values before it repeats, so a few bytes lost or doubled
  // at the joint between the two pieces show up when the joined frame is compared with big.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  put(video, QEL_MMNP_FRAME_KEY, big, 500);
  put(video, QEL_MMNP_FRAME_VIDEO, std::vector<uint8_t>(1000, 9), 501);
  Delivery a = next(src, QMN_RTSP_MAX_FRAME);
  ASSERT_EQ(a.bytes.size(), size_t(QMN_RTSP_MAX_FRAME));
  // The first answer reports how many bytes did not fit. The next request must return exactly
  // those, under the same time, before the source moves on to the following frame.
  EXPECT_EQ(a.truncated, 600000u - QMN_RTSP_MAX_FRAME);
  Delivery b = next(src, QMN_RTSP_MAX_FRAME);
  ASSERT_EQ(b.bytes.size(), 600000u - QMN_RTSP_MAX_FRAME);
  EXPECT_EQ(b.pts.tv_sec, a.pts.tv_sec);
  EXPECT_EQ(b.pts.tv_usec, a.pts.tv_usec);
  a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
  EXPECT_EQ(a.bytes, big);
  Delivery c = next(src, QMN_RTSP_MAX_FRAME);
  EXPECT_EQ(c.bytes.size(), 1000u);
  EXPECT_EQ(c.pts.tv_sec, a.pts.tv_sec + 1);
  EXPECT_EQ(c.pts.tv_usec, a.pts.tv_usec);
  src->SetFramerate(30);
  EXPECT_EQ(src->frameDurationUs(), 32333u);
  Medium::close(src);
}

TEST_F(SourceTest, StopFlagEndsTheSource) {
  auto* src = new WebcamFrameSource(*env, 25, &args);
  // The flag is set before the request and the ring holds nothing, so only the stop can end the
  // wait. The empty bytes below tell this from a delivered frame.
  quit = 1;
  Delivery d = next(src, 1000);
  EXPECT_TRUE(d.got);
  EXPECT_TRUE(d.bytes.empty());
  Medium::close(src);
}

// ---- the RTSP thread, from outside ----

// A player's connection: its requests carry the session once it has one.
struct Client : qeltest::RtspClient {
  explicit Client(uint16_t port) : RtspClient(port, 0, true) {}
};

class RtspThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { pthread_mutex_init(&mutex, nullptr); }
  // stop() comes first because it joins the feeder and the RTSP thread, and both use the rings and
  // the mutex that are released after it.
  void TearDown() override {
    stop();
    if (video) qel_ring_buffer_close(video);
    if (audio) qel_ring_buffer_close(audio);
    pthread_mutex_destroy(&mutex);
  }
  void start(bool withVideo, bool withAudio, const char* name = "webcam") {
    if (withVideo) video = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
    if (withAudio) audio = qel_ring_buffer_send_init(QEL_RING_AUDIO_SIZE, QEL_MMNP_PACK_RAW, nullptr);
    snprintf(name_, sizeof name_, "%s", name);
    // A test may call start() several times, so the whole structure is reset and nothing is
    // carried over from the previous run. It holds pointers into the fixture, which must stay in
    // place until stop() has joined the thread.
    env = RtspEnv{};
    env.video_enable = withVideo;
    env.audio_enable = withAudio;
    env.fps = fps;
    env.channels = 2;
    env.samplerate = &samplerate;
    env.framerate = &fps;
    env.url = name_;
    reserved = std::make_unique<qeltest::ReservedPort>();
    port = reserved->port();
    env.port = port;
    env.quit_flag = &quit;
    env.conn_counter = &counter;
    env.mutex = &mutex;
    env.video_ring = video;
    env.audio_ring = audio;
    env.url_out = url;
    // A finished run leaves its URL in place. Without clearing it, a second start() would find the
    // old text in the wait below and return before the new server is up.
    url[0] = '\0';
    ASSERT_EQ(pthread_create(&thread, nullptr, qmn_rtspThrFxn, &env), 0);
    running = true;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (urlText().empty() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(urlText().empty());
  }
  // Takes the copy under the mutex that was handed to the thread, because the URL is filled in by
  // that thread while the test polls for it.
  std::string urlText() {
    pthread_mutex_lock(&mutex);
    std::string s = url;
    pthread_mutex_unlock(&mutex);
    return s;
  }
  // Ends the feeder before the server and returns the server thread's result. It may be called
  // again: with nothing running it returns 0, so TearDown() can follow a test that has already
  // stopped the thread. quit stays at 1, and a test that wants to start again must reset it.
  intptr_t stop() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
    if (!running) return 0;
    running = false;
    quit = 1;
    void* r = nullptr;
    pthread_join(thread, &r);
    return reinterpret_cast<intptr_t>(r);
  }
  // Puts a key frame, then P frames, at about the given rate until stopped,
  // each with its capture time: a clock of its own on the monotonic clock
  // that advances one frame period a frame (the rate may change meanwhile).
  void feed(int rate, size_t keyPayload = 3000) {
    // Needs a start() with video before it, as the feeder writes to that ring without a check.
    // feeding is set before the thread is created; otherwise its loop could see false and end at
    // once.
    feeding = true;
    feedRate = rate;
    feeder = std::thread([this, keyPayload] {
      int64_t captured = qel_mono_us();
      const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
      const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
      for (int i = 0; feeding; i++) {
        std::vector<uint8_t> f;
        // One frame in 25 is a key frame: SPS, PPS and an IDR slice, each behind its start code.
        // The others are a single non-IDR slice.
        if (i % 25 == 0) {
          f = sps;
          f.insert(f.end(), pps.begin(), pps.end());
          f.insert(f.end(), {0, 0, 0, 1, 0x65, 0x88});
        } else {
          f = {0, 0, 0, 1, 0x41, 0x9A};
        }
        // The filler has no zero bytes, so it cannot form a start code and split the slice in two.
        f.resize(f.size() + (i % 25 == 0 ? keyPayload : 3000), 0x55);
        Qel_Mmnp_AvData av{};
        av.type = i % 25 == 0 ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
        av.data = f.data();
        av.len = static_cast<int32_t>(f.size());
        av.tv_sec = static_cast<uint32_t>(captured / 1000000);
        av.tv_usec = static_cast<uint32_t>(captured % 1000000);
        qel_ring_buffer_putdata(video, &av);
        // The rate is read again for every frame, so a test can change feedRate during the run:
        // from 25 to 10 the period goes from 40000 to 100000 microseconds.
        const int64_t period = 1000000 / feedRate.load();
        captured += period;
        std::this_thread::sleep_for(std::chrono::microseconds(period));
      }
    });
  }
  std::string base() { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name_; }

  Qel_Ring_Buffer* video = nullptr;
  Qel_Ring_Buffer* audio = nullptr;
  int32_t samplerate = 48000;
  uint16_t fps = 25;
  std::atomic<int> quit{0};
  int counter = 0;
  pthread_mutex_t mutex;
  char name_[64];
  char url[256] = {};
  std::unique_ptr<qeltest::ReservedPort> reserved;  // held while the server may bind it
  uint16_t port = 0;
  RtspEnv env{};
  pthread_t thread{};
  bool running = false;
  std::atomic<bool> feeding{false};
  std::atomic<int> feedRate{25};
  std::thread feeder;
};

TEST_F(RtspThreadTest, TracksFollowTheEnabledMedia) {
  struct Case {
    bool video, audio;
    int32_t rate;
    std::vector<std::string> want, absent;
  } cases[] = {
      {true, false, 48000, {"m=video", "a=fmtp:96 packetization-mode=1"}, {"m=audio"}},
      {false, true, 48000, {"m=audio", "MPEG4-GENERIC/48000/2", "config=1190"}, {"m=video"}},
      // A live sample rate of 0 describes 44100 Hz.
      {false, true, 0, {"MPEG4-GENERIC/44100/2", "config=1210"}, {"m=video"}},
      {true, true, 48000, {"m=audio", "m=video", "track1", "track2"}, {}},
  };
  for (const Case& c : cases) {
    samplerate = c.rate;
    start(c.video, c.audio, "live");
    EXPECT_NE(urlText().find(":" + std::to_string(port) + "/live"), std::string::npos) << urlText();
    Client cl(port);
    ASSERT_TRUE(cl.connected());
    auto r = cl.request("DESCRIBE", base(), "Accept: application/sdp\r\n");
    EXPECT_EQ(r.status, 200);
    for (const auto& w : c.want) EXPECT_NE(r.body.find(w), std::string::npos) << w << "\n" << r.body;
    for (const auto& a : c.absent) EXPECT_EQ(r.body.find(a), std::string::npos) << a << "\n" << r.body;
    if (c.video && c.audio) {  // audio is track 1
      EXPECT_LT(r.body.find("m=audio"), r.body.find("m=video"));
    }
    EXPECT_EQ(stop(), 0);
    // The exit steps: stop flag set, handles gone, the URL kept.
    EXPECT_EQ(quit.load(), 1);
    EXPECT_EQ(env.rtsp_server, nullptr);
    EXPECT_EQ(env.video_subsession, nullptr);
    EXPECT_FALSE(urlText().empty());
    // Makes the fixture ready for the next round. quit would stop the new thread at once, and the
    // closed rings must be forgotten, because start() hands both pointers over even for a medium
    // that is off and TearDown() would close them a second time.
    quit = 0;
    if (video) qel_ring_buffer_close(video);
    if (audio) qel_ring_buffer_close(audio);
    video = audio = nullptr;
  }
}

// Creates the thread directly, because start() waits for a URL that never comes here. running
// stays false, so the stop() in TearDown() does not join the thread a second time.
TEST_F(RtspThreadTest, InvalidParametersEndTheThreadWithAFailure) {
  video = nullptr;
  env = RtspEnv{};
  env.video_enable = 1;  // but no ring
  env.quit_flag = &quit;
  env.mutex = &mutex;
  void* r = nullptr;
  ASSERT_EQ(pthread_create(&thread, nullptr, qmn_rtspThrFxn, &env), 0);
  pthread_join(thread, &r);
  EXPECT_EQ(reinterpret_cast<intptr_t>(r), -1);
  EXPECT_EQ(quit.load(), 1);
}

TEST_F(RtspThreadTest, SetupWithoutAFreeReaderSlotFails) {
  start(true, false);
  std::vector<int> slots;
  // Takes every reader slot of the ring. DESCRIBE still succeeds, but SETUP needs a slot and is
  // refused. Once a single slot is given back, the same request on the same connection works.
  for (int i = 0; i < QEL_RING_READERS; i++) slots.push_back(qel_ring_buffer_claimthread(video));
  Client cl(port);
  auto d = cl.request("DESCRIBE", base(), "Accept: application/sdp\r\n");
  EXPECT_EQ(d.status, 200);
  auto s = cl.request("SETUP", base() + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  EXPECT_GE(s.status, 400) << s.head;
  qel_ring_buffer_unregthread(video, slots.back());
  s = cl.request("SETUP", base() + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  EXPECT_EQ(s.status, 200) << s.head;
  for (size_t i = 0; i + 1 < slots.size(); i++) qel_ring_buffer_unregthread(video, slots[i]);
}

// Timestamp step between access units (marker packets) at 90 kHz.
uint32_t markerStep(Client& cl) {
  uint32_t last = 0;
  bool have = false;
  for (int n = 0; n < 400; n++) {
    std::vector<uint8_t> p = cl.packet(0);
    if (p.size() < 12) return 0;
    if (!(p[1] & 0x80)) continue;
    // The timestamp is in bytes 4 to 7 of the RTP header, high byte first; the top bit of byte 1
    // is the marker. The difference below is unsigned and so stays right when the timestamp wraps:
    // from 0xFFFFFF00 to 0x00000D10 is 3600.
    const uint32_t ts = (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    if (have) return ts - last;
    last = ts;
    have = true;
  }
  return 0;
}

// A live frame-rate change: the capture slows down (its pictures' times
// spread to the new period) and the encoder sets the rate option, which
// reaches the subsession from another thread. The RTP timestamps step by
// the capture times throughout, before the option arrives as well.
TEST_F(RtspThreadTest, RtpTimestampsFollowTheCaptureTimesThroughARateChange) {
  start(true, false);
  feed(25);
  Client cl(port);
  cl.request("DESCRIBE", base(), "Accept: application/sdp\r\n");
  auto s = cl.request("SETUP", base() + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(s.status, 200) << s.head;
  ASSERT_EQ(cl.request("PLAY", base(), "Range: npt=0.000-\r\n").status, 200);
  // (Each capture time rounds to the 90 kHz clock on its own.)
  EXPECT_NEAR(markerStep(cl), 3600u, 1);
  // One frame period is now 90000 / 10 = 9000 ticks instead of 90000 / 25 = 3600. Packets of
  // frames from before the change may still be on their way, so the loop below passes over old
  // steps until a new one comes or the time is up.
  feedRate = 10;
  uint32_t step = 0;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while ((step < 8999 || step > 9001) && Clock::now() < end) step = markerStep(cl);
  EXPECT_NEAR(step, 9000u, 1);
  // From another thread, as option 11 does: handed to the loop.
  pthread_mutex_lock(&mutex);
  // The handle is null once the thread has ended, so it is read and used within one locked
  // stretch.
  void* sub = env.video_subsession;
  EXPECT_EQ(changeFramerate(sub, 10), 0);
  pthread_mutex_unlock(&mutex);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(markerStep(cl), 9000u, 1);
  EXPECT_EQ(changeFramerate(nullptr, 10), -1);
}

TEST_F(RtspThreadTest, LargeKeyFrameArrivesWhole) {
  start(true, false);
  // The key frame is larger than QMN_RTSP_MAX_FRAME, so the source hands it over in more than one
  // piece, and the client must still see a single NAL unit.
  feed(50, 600000);
  Client cl(port);
  cl.request("DESCRIBE", base(), "Accept: application/sdp\r\n");
  ASSERT_EQ(cl.request("SETUP", base() + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").status,
            200);
  ASSERT_EQ(cl.request("PLAY", base(), "Range: npt=0.000-\r\n").status, 200);
  // Reassemble the IDR slice from its FU-A fragments.
  size_t total = 0, idr = 0;
  bool in = false;
  for (int n = 0; n < 20000 && idr == 0; n++) {
    std::vector<uint8_t> p = cl.packet(0);
    // 12 bytes of RTP header and the two FU-A bytes come before the data of a fragment. Type 28 in
    // the first of the two marks an FU-A packet, and 5 in the second an IDR slice.
    ASSERT_GE(p.size(), 14u);
    const uint8_t* pl = p.data() + 12;
    if ((pl[0] & 0x1F) != 28 || (pl[1] & 0x1F) != 5) continue;
    if (pl[1] & 0x80) {  // start: the NAL header is rebuilt from the FU bytes
      in = true;
      total = 1;
    }
    // A client that joins in the middle of a key frame skips the rest of it and starts counting at
    // the next start fragment.
    if (!in) continue;
    total += p.size() - 14;
    if (pl[1] & 0x40) idr = total;
  }
  // Header, first payload byte, then 600000 bytes of filler.
  EXPECT_EQ(idr, 600002u);
}

// The whole path through the publishing interface: option 9 gives the URL,
// option 13 adds a session to the running server while the loop serves.
TEST(RtspThroughTheLibrary, UrlOptionAndAddedChannel) {
  Qel_Mmnp_Params p{};
  p.size = sizeof p;
  p.network_type = QEL_MMNP_NET_RTSP;
  snprintf(p.url, sizeof p.url, "%s", "main");
  const qeltest::ReservedPort reserved;
  const uint16_t port = reserved.port();
  p.port = port;
  p.video_enable = 1;
  p.fps = 25;
  p.packet_mode = QEL_MMNP_PACK_RAW;
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(qel_mmnp_start(o), 0);
  char url[256] = {};
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (strlen(url) <= 6 && Clock::now() < end) {
    qel_mmnp_getopt(o, QEL_MMNP_OPT_RTSPURL, url, sizeof url);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(std::string(url).find(":" + std::to_string(port) + "/main"), std::string::npos) << url;
  int rate = 30;
  EXPECT_EQ(qel_mmnp_setopt(o, QEL_MMNP_OPT_FRAMERATE, &rate, 4), 0);

  Qel_Mmnp_RtspChannelParams ch{};
  ch.size = sizeof ch;
  // -1 asks for a new channel. The call writes the number it gave and the URL back into the same
  // structure.
  ch.channel = -1;
  ch.params.video_enable = 1;
  snprintf(ch.params.url, sizeof ch.params.url, "%s", "second");
  // While a client is talking to the loop.
  Client cl(port);
  EXPECT_EQ(cl.request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(port) + "/main").status, 200);
  EXPECT_EQ(qel_mmnp_setopt(o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &ch, sizeof ch), 0);
  EXPECT_EQ(ch.channel, 1);
  EXPECT_NE(std::string(ch.url).find("/second"), std::string::npos) << ch.url;
  EXPECT_EQ(cl.request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(port) + "/second").status, 200);
  // A second channel under a taken name is refused.
  Qel_Mmnp_RtspChannelParams dup = ch;
  // The copy carries the number of the added channel, so it is set back to -1 to ask for a new
  // one; only the name is then in the way.
  dup.channel = -1;
  EXPECT_EQ(qel_mmnp_setopt(o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &dup, sizeof dup), QEL_MMNP_RET_ERROR_ADDURL);
  // ch still holds channel 1 from the first call, so this rate goes to the added session and not
  // to the main one.
  ch.params.fps = 50;
  EXPECT_EQ(qel_mmnp_setopt(o, QEL_MMNP_OPT_CHANNELFRAMERATE, &ch, sizeof ch), 0);
  EXPECT_EQ(qel_mmnp_stop(o), 0);
  qel_mmnp_close(o);
}

}  // namespace
