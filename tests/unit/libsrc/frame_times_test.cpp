// Every output times a frame by its capture time. A run of encoded pictures
// whose capture times step 40 ms and then 100 ms (a live change from 25 to
// 10 frames a second, which the capture makes by taking fewer pictures, and
// after which the writer describes them with the new rate) goes through the
// publishing library as the writer hands it over; the transport stream a
// TCP client receives, the c1 chunks and the FLV tags an RTMP server records
// all step alike.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "nginx_rtmp.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/test_media.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBefore = 12;  // pictures at 25 frames/s
constexpr int kAfter = 18;   // then at 10
constexpr int64_t kBase = 86400LL * 1000000 + 123456;  // the first capture time (us)

struct Picture {
  Qel_Mmnp_AvData av;
  std::vector<unsigned char> bytes;
};

// The pictures as the writer describes them: capture time, frame rate, type.
std::vector<Picture> pictures() {
  X264Options o;
  o.frames = kBefore + kAfter;
  o.keyint = 6;  // key frames on both sides of the change
  const std::vector<TestAu> aus = encode_h264(o);
  std::vector<Picture> out;
  int64_t t = kBase;
  for (size_t i = 0; i < aus.size(); i++) {
    Picture p;
    p.bytes = aus[i].bytes;
    p.av = Qel_Mmnp_AvData{};
    p.av.size = QEL_MMNP_AVDATA_SIZE;
    p.av.type = aus[i].key ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
    p.av.len = static_cast<int32_t>(p.bytes.size());
    p.av.tv_sec = static_cast<uint32_t>(t / 1000000);
    p.av.tv_usec = static_cast<uint32_t>(t % 1000000);
    p.av.width = 320;
    p.av.height = 240;
    const bool before = static_cast<int>(i) < kBefore;
    p.av.framerate = before ? 25 : 10;
    out.push_back(std::move(p));
    t += before ? 40000 : 100000;
  }
  return out;
}

int put(Qel_Mmnp_Object* o, Picture& p) {
  p.av.data = p.bytes.data();
  return qel_mmnp_putdata_tolib(o, &p.av);
}

// The steps between the time stamps a tool reads from a recording, in the
// tool's units per second.
std::vector<long long> probed_steps(const std::string& file) {
  std::string out;
  EXPECT_EQ(run_command("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + file + "'",
                        &out),
            0);
  std::istringstream in(out);
  std::vector<long long> pts;
  for (std::string line; std::getline(in, line);) {
    long long v;
    if (sscanf(line.c_str(), "%lld", &v) == 1) pts.push_back(v);
  }
  std::vector<long long> steps;
  for (size_t i = 1; i < pts.size(); i++) steps.push_back(pts[i] - pts[i - 1]);
  return steps;
}

// What the steps of the run must be, in units of `per_second`.
std::vector<long long> expected_steps(long long per_second) {
  std::vector<long long> s;
  for (int i = 1; i < kBefore + kAfter; i++) s.push_back(per_second * (i <= kBefore ? 40 : 100) / 1000);
  return s;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// TCP (and UDP, which sends the same packets): the transport stream's PTS
// are the capture times at 90 kHz; a TCP client gets them as they are.
TEST(FrameTimes, TransportStreamToATcpClient) {
  qeltest::TempDir dir("qel_times");
  std::vector<Picture> pics = pictures();
  const qeltest::ReservedPort reserved;
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = QEL_MMNP_NET_TCP;
  p.port = reserved.port();
  p.video_enable = 1;
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(qel_mmnp_start(o), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(reserved.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = -1;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (sock < 0 && Clock::now() < end) {  // the server listens a moment after the start
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(sock);
    sock = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(sock, 0);
  // The client's sender reads the ring from the frame after it registers.
  auto readers = [o] {
    pthread_mutex_lock(&o->ring->lock);
    const int n = o->ring->readers;
    pthread_mutex_unlock(&o->ring->lock);
    return n;
  };
  while (readers() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(readers(), 0);

  size_t total = 0;
  for (Picture& pic : pics) {
    const int n = put(o, pic);
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  timeval tv = {10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<unsigned char> got(total);
  size_t have = 0;
  while (have < total) {
    const ssize_t r = recv(sock, got.data() + have, total - have, 0);
    ASSERT_GT(r, 0) << "after " << have << " of " << total << " bytes";
    have += static_cast<size_t>(r);
  }
  close(sock);
  qel_mmnp_close(o);

  const std::string file = dir.path() + "/tcp.ts";
  write_file(file, got);
  EXPECT_EQ(probed_steps(file), expected_steps(90000));
}

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// c1: every chunk header carries the picture's capture time, and a key
// frame's prefix the rate the writer gave it.
TEST(FrameTimes, C1ChunksCarryTheCaptureTimesAndTheRate) {
  std::vector<Picture> pics = pictures();
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = QEL_MMNP_NET_C1;
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  const int slot = qel_ring_buffer_claimthread(o->ring);
  std::vector<long long> steps;
  std::vector<int> keyRates;
  long long last = -1;
  for (Picture& pic : pics) {
    ASSERT_GT(put(o, pic), 0);
    int len = 0;
    const unsigned char* rec = qel_ring_buffer_send_addr(o->ring, &len, nullptr, nullptr, nullptr, slot);
    ASSERT_NE(rec, nullptr);
    long long first = -1;
    for (int at = 0; at < len; at += 32 + static_cast<int>(le32(rec + at + 4))) {
      ASSERT_EQ(rec[at], 0xBC);
      const long long t = le32(rec + at + 24) * 1000000LL + le32(rec + at + 28);
      if (first < 0) first = t;
      EXPECT_EQ(t, first) << "all chunks of a frame carry its time";
    }
    if (rec[32 + 3] == 0xFD) keyRates.push_back(rec[32 + 5]);
    if (last >= 0) steps.push_back((first - last) * 1000 / 1000000);
    last = first;
  }
  EXPECT_EQ(steps, expected_steps(1000));
  ASSERT_GE(keyRates.size(), 4u);
  EXPECT_EQ(keyRates.front(), 25);
  EXPECT_EQ(keyRates.back(), 10);
  qel_mmnp_close(o);
}

// RTMP: the FLV tags' stamps are the capture times in milliseconds, as a
// real server records them.
TEST(FrameTimes, FlvTagsAnRtmpServerRecords) {
  qeltest::TempDir dir("qel_times");
  const std::string record = dir.path();
  NginxRtmp nginx(record);
  ASSERT_TRUE(nginx.start());
  std::vector<Picture> pics = pictures();
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = QEL_MMNP_NET_RTMP;
  const std::string url = nginx.url("times");
  strncpy(p.url, url.c_str(), sizeof p.url - 1);
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(qel_mmnp_start(o), 0);
  // A record after an empty ring makes the publisher connect: the first key
  // frame, put again (with earlier times) until the session stands.
  Picture warm = pics[0];
  Qel_Mmnp_Status st{};
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (int k = 0; st.connected != 1 && Clock::now() < end; k++) {
    const int64_t t = kBase - 10000000 + k * 40000;
    warm.av.tv_sec = static_cast<uint32_t>(t / 1000000);
    warm.av.tv_usec = static_cast<uint32_t>(t % 1000000);
    ASSERT_GT(put(o, warm), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(qel_mmnp_getopt(o, QEL_MMNP_OPT_STATUS, &st, sizeof st), 0);
  }
  ASSERT_EQ(st.connected, 1);
  for (Picture& pic : pics) ASSERT_GT(put(o, pic), 0);

  // The recording has the run's pictures once their last stamp is in.
  const std::string file = record + "/times.flv";
  const std::vector<long long> want = expected_steps(1000);
  std::vector<long long> steps;
  const auto recorded = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < recorded) {
    steps = probed_steps(file);
    if (steps.size() >= want.size() && steps.back() == want.back() &&
        std::vector<long long>(steps.end() - static_cast<long>(want.size()), steps.end()) == want)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(qel_mmnp_stop(o), 0);
  qel_mmnp_close(o);
  ASSERT_GE(steps.size(), want.size());
  EXPECT_EQ(std::vector<long long>(steps.end() - static_cast<long>(want.size()), steps.end()), want);
}

}  // namespace
