// The serial control protocol against a pseudo-terminal standing in for the
// board's serial port: the test holds the other end, sends frames and update
// packages the way a controller on the serial line does, and reads the
// status and answer frames that come back. A second test thread plays the
// encoder's side of the slave-status FIFOs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/fifo_records.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/serial_frame.h"
#include "master/serial_cfg.h"
#include "master/serial_port.h"
#include "master/settings.h"
#include "master/update_qelu.h"
#include "support/joined_thread.h"
#include "support/temp_dir.h"

namespace {
using Bytes = std::vector<uint8_t>;
const char kKey[] = "serial-update-key";

Bytes frame(uint8_t type, std::initializer_list<std::pair<int, uint8_t>> bytes) {
  serialframe f = serialframe_make(type);
  for (auto [off, v] : bytes) serialframe_put8(&f, off, v);
  serialframe_seal(&f);
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  return Bytes(p, p + SERIALFRAME_LEN);
}

Bytes video_setting(int code, int fps, int kbps, int iint, int rc, int win = 0, int x = 0, int y = 0) {
  return frame(SERIAL_INFO_VIDEOSETTING,
               {{3, uint8_t(code)}, {4, uint8_t(fps)}, {5, uint8_t(kbps >> 8)}, {6, uint8_t(kbps)},
                {7, uint8_t(iint)}, {8, uint8_t(rc)}, {9, uint8_t(win)}, {10, uint8_t(x >> 8)}, {11, uint8_t(x)},
                {12, uint8_t(y >> 8)}, {13, uint8_t(y)}});
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An update package with one program record for target, signed with kKey.
Bytes package(const std::string& target, const std::string& data, bool old = false) {
  size_t hsize = old ? 204 : 1100;
  int files = old ? 16 : 128;
  Bytes rec(276 + data.size(), 0);
  rec[0] = 'q', rec[1] = 'e', rec[2] = 'l', rec[3] = 0xE7;
  put32(rec, 8, static_cast<uint32_t>(data.size()));
  put32(rec, 16, 4);
  memcpy(&rec[20], target.data(), target.size());
  memcpy(&rec[276], data.data(), data.size());
  Bytes p(hsize, 0);
  put32(p, 0, static_cast<uint32_t>(hsize));
  const char* name = old ? "qel_updatefile" : "qel_update2file";
  memcpy(&p[4], name, strlen(name));
  put32(p, 36, static_cast<uint32_t>(-1));
  put32(p, 40, 1);
  put32(p, 44, static_cast<uint32_t>(hsize));
  put32(p, 44 + 4 * files, static_cast<uint32_t>(rec.size()));
  p.insert(p.end(), rec.begin(), rec.end());
  EXPECT_EQ(qelu_sign_package(p.data(), p.size(), reinterpret_cast<const uint8_t*>(kKey), strlen(kKey)), 0);
  return p;
}

bool poll_until(const std::function<bool()>& done, int ms = 20000) {
  int64_t end = qel_mono_ms() + ms;
  while (!done()) {
    if (qel_mono_ms() > end) return false;
    usleep(5000);
  }
  return true;
}

class SerialCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/proc/qelvanta/version", "Version:2.6;Boardtype:1\n");
    root_.write("/mnt/apps/configFile/update.key", std::string(kKey) + "\n");
    root_.write("/sim/input", "signal=1\nfamily=hdmi\nwidth=1280\nheight=720\nrefresh=60\n");
    qel_mkdirs(qel_path("/dev/shm"));
    qel_mkdirs(qel_path("/dev/tts"));
    for (const char* f : {"/dev/shm/fifo_m2s_slave_status", "/dev/shm/fifo_s2m_slave_status",
                          "/dev/shm/fifo_m2s_video"})
      ASSERT_EQ(mkfifo(qel_path(f).c_str(), 0644), 0);
    // The encoder's end of the live-change FIFO, held open so that the
    // supervisor's non-blocking open for writing finds a reader.
    video_fifo_ = open(qel_path("/dev/shm/fifo_m2s_video").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(video_fifo_, 0);
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(name, qel_path("/dev/tts/1").c_str()), 0);

    settings_record rec;
    settings_defaults(&rec);
    settings_to_globals(&rec);
    {
      ScopedLock lock(&g_settings_lock);
      snprintf(g_resolution, sizeof g_resolution, "HDVI_1920x1080_60Hz");
      g_framerate = 30, g_kbps = 2000, g_iinterval = 60, g_cbr = 1, g_capture_auto = 0;
    }
    restart_flg_ = 0;
    restart_needed_ = 0;
    args_ = {&mutex_, &restart_flg_, &restart_needed_, &quit_};
    encoder_ = std::make_unique<qeltest::JoinedThread>([this] { play_encoder(); });
    reader_ = std::make_unique<qeltest::JoinedThread>([this] { read_port(); });
    ASSERT_EQ(pthread_create(&thread_, nullptr, serialCfgThrFxn, &args_), 0);
    started_ = true;
    // The port is set up (and flushed) before the first status frame.
    ASSERT_FALSE(next(SERIAL_INFO_STATUS).empty());
  }
  void TearDown() override {
    quit_ = 1;
    if (started_) {
      void* rc = nullptr;
      pthread_join(thread_, &rc);
      EXPECT_EQ(rc, nullptr);
    }
    reader_.reset();
    encoder_.reset();
    close(master_);
    close(slave_);
    close(video_fifo_);
  }

  // The encoder's side of the status FIFOs: answers the status and window
  // requests and keeps the window settings it is sent.
  void play_encoder() {
    int rq = open(qel_path("/dev/shm/fifo_m2s_slave_status").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int an = open(qel_path("/dev/shm/fifo_s2m_slave_status").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    while (!quit_) {
      pollfd p{rq, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Fifo_Slave_Status m{};
      if (read(rq, &m, sizeof m) != sizeof m) continue;
      if (m.type == SLAVE_STATUS_SETWIN) {
        std::lock_guard<std::mutex> lock(lock_);
        windows_.push_back(m);
        continue;
      }
      m.status[0] = 7, m.status[1] = 9, m.x = 12, m.y = 300;
      if (write(an, &m, sizeof m) != sizeof m) ADD_FAILURE() << "answer";
    }
    close(rq);
    close(an);
  }
  // Collects the frames the board sends.
  void read_port() {
    Bytes buf;
    while (!quit_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t b[512];
      ssize_t n = read(master_, b, sizeof b);
      if (n <= 0) continue;
      buf.insert(buf.end(), b, b + n);
      while (buf.size() >= SERIALFRAME_LEN) {
        if (buf[0] != SERIALFRAME_SYNC0 || buf[1] != SERIALFRAME_SYNC1) {
          ADD_FAILURE() << "stray byte " << int(buf[0]);
          buf.erase(buf.begin());
          continue;
        }
        std::lock_guard<std::mutex> lock(lock_);
        frames_.emplace_back(buf.begin(), buf.begin() + SERIALFRAME_LEN);
        buf.erase(buf.begin(), buf.begin() + SERIALFRAME_LEN);
      }
    }
  }
  void send(const Bytes& b) {
    for (size_t at = 0; at < b.size();) {
      ssize_t n = write(master_, b.data() + at, b.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  // The next frame of the type (others are dropped), or an empty one.
  Bytes next(uint8_t type, const std::function<bool(const Bytes&)>& want = nullptr) {
    Bytes got;
    poll_until([&] {
      std::lock_guard<std::mutex> lock(lock_);
      while (!frames_.empty()) {
        Bytes f = frames_.front();
        frames_.pop_front();
        EXPECT_EQ(serialframe_check(f.data(), SERIALFRAME_LEN), SERIALFRAME_OK);
        if (f[2] == type && (!want || want(f))) {
          got = f;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // The next live-change message the encoder would read.
  Bytes live_message() {
    Bytes m(FIFO_M2S_VIDEO_LEN);
    size_t at = 0;
    poll_until([&] {
      ssize_t n = read(video_fifo_, m.data() + at, m.size() - at);
      if (n > 0) at += static_cast<size_t>(n);
      return at == m.size();
    });
    return at == m.size() ? m : Bytes();
  }
  std::string actions() { return root_.read("/sim/actions.log"); }
  static int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  qeltest::BoardRoot root_{"qel-serialcfg"};
  int master_ = -1, slave_ = -1, video_fifo_ = -1;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> restart_flg_{0}, restart_needed_{0}, quit_{0};
  SerialCfgArgs args_{};
  pthread_t thread_{};
  bool started_ = false;
  std::mutex lock_;
  std::deque<Bytes> frames_;
  std::vector<Fifo_Slave_Status> windows_;
  std::unique_ptr<qeltest::JoinedThread> encoder_, reader_;
};

TEST_F(SerialCfg, StatusFramesCarryTheInputTheEncoderAndTheSettings) {
  termios t{};
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B38400);
  EXPECT_EQ(t.c_lflag & ICANON, 0u);

  struct Case {
    const char* input;
    int state, width, height, hz;
  } cases[] = {
      {"signal=1\nfamily=hdmi\nwidth=1280\nheight=720\nrefresh=60\n", 1, 1280, 720, 60},
      {"signal=1\nfamily=hdmi\nwidth=1920\nheight=1080\nrefresh=60\ninterlaced=1\n", 1, 1920, 540, 60},
      {"signal=1\nfamily=hdmi\nwidth=1920\nheight=1080\nrefresh=25\n", 1, 1920, 1080, 25},
      // No signal: the receiver measures no timing (zero counts).
      {"signal=0\nfamily=hdmi\n", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    root_.write("/sim/input", c.input);
    Bytes f = next(SERIAL_INFO_STATUS, [&](const Bytes& f) {
      return f[3] == c.state && serialframe_get16(f.data(), 5) == c.width && serialframe_get16(f.data(), 7) == c.height;
    });
    ASSERT_FALSE(f.empty());
    EXPECT_NEAR(f[4], c.hz, 1);
    EXPECT_EQ(f[9], 7);   // the encoder's status bytes
    EXPECT_EQ(f[10], 9);
    EXPECT_EQ(f[11], 6);  // HDVI_1920x1080_60Hz
    EXPECT_EQ(f[12], 30);
    EXPECT_EQ(serialframe_get16(f.data(), 13), 2000);
    EXPECT_EQ(f[15], 60);
    EXPECT_EQ(f[16], 1);  // CBR
    EXPECT_EQ(serialframe_get16(f.data(), 17), 12);
    EXPECT_EQ(serialframe_get16(f.data(), 19), 300);
    EXPECT_EQ(f[21], 0);
  }
  EXPECT_EQ(restart_flg_, 0);  // fixed standard: the input never changes it
}

TEST_F(SerialCfg, AutomaticDetectionFollowsTheInput) {
  // An input without a name of its own keeps the standard.
  root_.write("/sim/input", "signal=1\nfamily=hdmi\nwidth=800\nheight=600\nrefresh=60\n");
  ASSERT_FALSE(next(SERIAL_INFO_STATUS, [](const Bytes& f) { return serialframe_get16(f.data(), 5) == 800; }).empty());
  {
    ScopedLock lock(&g_settings_lock);
    g_capture_auto = 1;
  }
  ASSERT_FALSE(next(SERIAL_INFO_STATUS, [](const Bytes& f) {
                 return serialframe_get16(f.data(), 5) == 800 && f[11] == 1;
               }).empty());
  EXPECT_EQ(restart_flg_, 0);

  root_.write("/sim/input", "signal=1\nfamily=hdmi\nwidth=1920\nheight=1080\nrefresh=50\n");
  Bytes f = next(SERIAL_INFO_STATUS, [](const Bytes& f) { return serialframe_get16(f.data(), 5) == 1920; });
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[11], 1);  // automatic detection
  ASSERT_TRUE(poll_until([&] { return restart_flg_ == 2; }));
  EXPECT_EQ(restart_needed_, 1);
  {
    ScopedLock lock(&g_settings_lock);
    EXPECT_STREQ(g_resolution, "HDVI_1920x1080p_50Hz");
  }
  EXPECT_NE(root_.read("/mnt/apps/configFile/qelcfgEnc.system2").find("video_std=HDVI_1920x1080p_50Hz\n"),
            std::string::npos);
}

TEST_F(SerialCfg, VideoSettingFramesChangeTheSettingsLiveAndSaved) {
  root_.write("/sim/input", "signal=0\n");  // automatic detection has nothing to follow
  struct Case {
    Bytes frame;
    const char* name;
    int auto_on, fps, kbps, iint, cbr;
    bool restart;
    int win_w, win_h;  // 0: no window request
  } cases[] = {
      // Every value out of range: the old ones stay, the change is still sent and saved.
      {video_setting(0x20, 0, 400, 5, 3), "HDVI_1920x1080_60Hz", 0, 30, 2000, 60, 1, false, 0, 0},
      {video_setting(3, 25, 3000, 50, 2, 1, 10, 20), "HDVI_1280x720p_50Hz", 0, 25, 3000, 50, 0, true, 1280, 720},
      {video_setting(8, 30, 4000, 200, 1, 1, 0, 2), "HDVI_1920x1080i_60Hz", 0, 30, 4000, 200, 1, true, 1920, 540},
      {video_setting(1, 1, 500, 10, 1), "HDVI_1920x1080i_60Hz", 1, 1, 500, 10, 1, false, 0, 0},
      // A new rate control alone restarts the encoder too (it reads it from its file).
      {video_setting(0x20, 1, 500, 10, 2), "HDVI_1920x1080i_60Hz", 1, 1, 500, 10, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_flg_ = 0;
    restart_needed_ = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      windows_.clear();
    }
    // The reader handles frames in order: once the device information is
    // answered, the setting before it is done.
    Bytes b = c.frame;
    Bytes ask = frame(SERIAL_INFO_GETDEVICEINFO, {});
    b.insert(b.end(), ask.begin(), ask.end());
    send(b);
    ASSERT_FALSE(next(SERIAL_INFO_DEVICEINFO).empty());
    Bytes m = live_message();
    ASSERT_EQ(m.size(), FIFO_M2S_VIDEO_LEN);
    Fifo_M2S_Msg head;
    DynamicParam p;
    ASSERT_EQ(fifo_m2s_decode(m.data(), m.size(), &head, &p), FIFO_M2S_VIDEO_LEN);
    EXPECT_TRUE(fifo_m2s_magic_is(head, FIFO_M2S_MAGIC_QELF));
    EXPECT_EQ(head.type, FIFO_M2S_DYNAMIC_PARAMS);
    EXPECT_EQ(p.videobitrate, c.kbps);
    EXPECT_EQ(p.videofps, c.fps);
    EXPECT_EQ(p.videoidrinterval, c.iint);
    {
      ScopedLock lock(&g_settings_lock);
      EXPECT_STREQ(g_resolution, c.name);
      EXPECT_EQ(g_capture_auto, c.auto_on);
      EXPECT_EQ(g_cbr, c.cbr);
    }
    std::string saved = root_.read("/mnt/apps/configFile/qelcfgEnc.system2");
    EXPECT_NE(saved.find("video_std=" + std::string(c.name) + "\n"), std::string::npos);
    EXPECT_NE(saved.find("video_bit_rate=" + std::to_string(c.kbps) + "\n"), std::string::npos);
    EXPECT_EQ(restart_flg_, c.restart ? 2 : 0);
    EXPECT_EQ(restart_needed_, c.restart ? 1 : 0);
    // The next status frame reports the new values; its requests to the
    // encoder follow any window request, which the encoder has read by then.
    Bytes f = next(SERIAL_INFO_STATUS);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[11], c.auto_on ? 1 : serial_std_code(c.name));
    EXPECT_EQ(f[12], c.fps);
    EXPECT_EQ(serialframe_get16(f.data(), 13), c.kbps);
    EXPECT_EQ(f[15], c.iint);
    EXPECT_EQ(f[16], c.cbr ? 1 : 2);
    std::lock_guard<std::mutex> lock(lock_);
    if (!c.win_w) {
      EXPECT_TRUE(windows_.empty());
      continue;
    }
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0].x, serialframe_get16(c.frame.data(), 10));
    EXPECT_EQ(windows_[0].y, serialframe_get16(c.frame.data(), 12));
    EXPECT_EQ(windows_[0].width, c.win_w);
    EXPECT_EQ(windows_[0].height, c.win_h);
  }
}

TEST_F(SerialCfg, DeviceInfoIsAnsweredAlsoWhenTheRequestArrivesInPieces) {
  Bytes ask = frame(SERIAL_INFO_GETDEVICEINFO, {});
  send(Bytes(ask.begin(), ask.begin() + 10));
  ASSERT_FALSE(next(SERIAL_INFO_STATUS).empty());  // the first piece has waited a while
  send(Bytes(ask.begin() + 10, ask.end()));
  Bytes f = next(SERIAL_INFO_DEVICEINFO);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[3], 1);                            // board type
  EXPECT_EQ(serialframe_get16(f.data(), 4), 3);  // application version 3.2
  EXPECT_EQ(serialframe_get16(f.data(), 6), 2);
}

TEST_F(SerialCfg, RebootAndRecoveryGoThroughTheBoard) {
  const char* removed[] = {"/mnt/apps/dm365_encode/qelEnc.master", "/mnt/apps/dm365_encode/qelEnc.slave",
                           "/mnt/apps/dm365_encode/adv7611.ko",    "/mnt/apps/dm365_encode/spidev_buf.ko",
                           "/mnt/apps/configFile/qelcfgEnc.system2", "/mnt/apps/configFile/qelcfgEnc.net",
                           "/mnt/apps/configFile/serial.cfg",      "/mnt/apps/configFile/capturedim.cfg"};
  for (const char* f : removed) root_.write(f, "x");
  root_.write("/mnt/apps/configFile/osd.config", "kept");
  send(frame(SERIAL_INFO_REBOOT, {{3, 3}}));  // neither: nothing happens
  send(frame(SERIAL_INFO_REBOOT, {{3, 1}}));
  ASSERT_TRUE(poll_until([&] { return count(actions(), " reboot -f\n") == 1; }));
  for (const char* f : removed) EXPECT_TRUE(access(qel_path(f).c_str(), F_OK) == 0) << f;

  send(frame(SERIAL_INFO_REBOOT, {{3, 2}}));
  ASSERT_TRUE(poll_until([&] { return count(actions(), " reboot -f\n") == 2; }));
  for (const char* f : removed) EXPECT_NE(access(qel_path(f).c_str(), F_OK), 0) << f;
  EXPECT_EQ(root_.read("/mnt/apps/configFile/osd.config"), "kept");
}

TEST_F(SerialCfg, UpdatePackagesAreInstalledAndTheirOutcomeReported) {
  std::string big(9000, 'n'), small(300, 'o');
  Bytes forged = package("/mnt/apps/forged/run", "evil");
  forged.back() ^= 1;  // its authentication no longer holds
  struct Case {
    Bytes pkg;
    const char* target;
    std::string data;  // installed; empty: nothing
    uint8_t state;
    int code;
  } cases[] = {
      {package("/mnt/apps/new/run", big), "/mnt/apps/new/run", big, 1, 0},
      {package("/mnt/apps/old/run", small, true), "/mnt/apps/old/run", small, 1, 0},
      {forged, "/mnt/apps/forged/run", "", 2, QELU_ERR_AUTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    send(c.pkg);
    ASSERT_FALSE(next(SERIAL_INFO_UPDATEPROGRESS, [](const Bytes& f) { return f[3] == 3; }).empty());
    Bytes done = next(SERIAL_INFO_UPDATEPROGRESS);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done[3], c.state);
    EXPECT_EQ(static_cast<int8_t>(done[4]), c.code);
    EXPECT_EQ(root_.read(c.target), c.data);
  }
  // Status frames come again afterwards, and frames are served.
  EXPECT_FALSE(next(SERIAL_INFO_STATUS).empty());
  send(frame(SERIAL_INFO_GETDEVICEINFO, {}));
  EXPECT_FALSE(next(SERIAL_INFO_DEVICEINFO).empty());
}

// The pending bytes as the reader hands them over: whole frames are
// handled, a frame not yet whole waits, a broken frame drops everything
// that is pending with it.
TEST(SerialCfgPending, FramesAreTakenInOrderAndBrokenOnesDropTheRest) {
  qeltest::BoardRoot root("qel-serialcfg-pending");
  root.write("/proc/qelvanta/version", "Version:2.6;Boardtype:1\n");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFL, O_NONBLOCK);
  SerialCfgState st;
  st.fd = slave;
  st.boardtype = 1;

  Bytes ask = frame(SERIAL_INFO_GETDEVICEINFO, {});
  auto with = [&](int at, uint8_t v) {
    Bytes b = ask;
    b[at] = v;
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  Bytes head(ask.begin(), ask.begin() + 10);
  struct Case {
    Bytes in;
    int left, answers;
  } cases[] = {
      {ask, 0, 1},
      {cat({ask, ask, head}), 10, 2},
      {cat({with(22, ask[22] ^ 1), ask}), 0, 0},  // checksum
      {cat({with(23, 0), ask}), 0, 0},            // end byte
      {cat({with(2, 0x33), ask}), 0, 0},          // unknown infotype
      {cat({with(0, 0), ask}), 0, 0},             // start bytes
      {cat({ask, with(1, 0)}), 0, 1},             // the frame before the broken one counts
      {cat({frame(SERIAL_INFO_STATUS, {}), ask}), 0, 1},  // the board's own frames are passed over
      {Bytes(5, 0x11), 5, 0},                     // fewer than 24 bytes always wait
  };
  for (const Case& c : cases) {
    Bytes pending = c.in;
    pending.resize(c.in.size() + 8);
    EXPECT_EQ(serial_cfg_handle_pending(&st, pending.data(), static_cast<int>(c.in.size())), c.left);
    if (c.left) {
      EXPECT_TRUE(std::equal(pending.begin(), pending.begin() + c.left, c.in.end() - c.left));
    }
    // The line hands the answers to the other end a moment later: a mark
    // written after them shows where they end.
    const uint8_t mark[] = {0xab, 0xcd, 0xef, 0x01};
    ASSERT_EQ(write(slave, mark, sizeof mark), static_cast<ssize_t>(sizeof mark));
    Bytes got;
    const int64_t end = qel_mono_ms() + 5000;
    while (!(got.size() >= sizeof mark && std::equal(mark, mark + sizeof mark, got.end() - sizeof mark)) &&
           qel_mono_ms() < end) {
      pollfd p = {master, POLLIN, 0};
      poll(&p, 1, 100);
      uint8_t out[256];
      const ssize_t n = read(master, out, sizeof out);
      if (n > 0) got.insert(got.end(), out, out + n);
    }
    ASSERT_GE(got.size(), sizeof mark);
    EXPECT_EQ(got.size() - sizeof mark, static_cast<size_t>(c.answers * SERIALFRAME_LEN));
  }
  close(master);
  close(slave);
}

TEST(SerialFrame, ChecksAsTheParserSeesThem) {
  Bytes ok = frame(SERIAL_INFO_REBOOT, {{3, 1}});
  auto with = [&](int at, uint8_t v) {
    Bytes b = ok;
    b[at] = v;
    return b;
  };
  struct Case {
    Bytes bytes;
    int len, want;
  } cases[] = {
      {ok, 24, SERIALFRAME_OK},         {ok, 23, SERIALFRAME_SHORT},    {ok, 0, SERIALFRAME_NODATA},
      {with(0, 0xF6), 24, SERIALFRAME_BADSYNC}, {with(1, 0), 24, SERIALFRAME_BADSYNC},
      {with(2, 0x53), 24, SERIALFRAME_BADTYPE}, {with(22, ok[22] + 1), 24, SERIALFRAME_BADSUM},
      {with(23, 0xF5), 24, SERIALFRAME_BADEND},
  };
  for (const Case& c : cases) EXPECT_EQ(serialframe_check(c.bytes.data(), c.len), c.want);
  EXPECT_EQ(serialframe_check(nullptr, 24), SERIALFRAME_NODATA);
}
}  // namespace

namespace {
// One read leaves room for the terminator behind what it read, also when
// more is waiting than the buffer holds.
TEST(SerialPort, OneReadLeavesRoomForItsTerminator) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "0123456789abcdef", 16), 16);
  std::unique_ptr<char[]> buf(new char[8]);  // exactly the size given: a sanitizer sees any byte beyond
  EXPECT_EQ(read_data(p[0], buf.get(), 8), 7);
  EXPECT_STREQ(buf.get(), "0123456");
  EXPECT_EQ(read_data(p[0], buf.get(), 8), 7);
  EXPECT_STREQ(buf.get(), "789abcd");
  close(p[0]);
  close(p[1]);
}
// Both serial services use the port of the DM8107 boards (types 11 and 20)
// there, and /dev/tts/1 on every other board.
TEST(SerialPort, TheBoardTypeChoosesThePort) {
  struct Case {
    int board;
    const char* dev;
  } cases[] = {{1, "/dev/tts/1"}, {3, "/dev/tts/1"}, {9, "/dev/tts/1"}, {11, "/dev/ttyO1"}, {20, "/dev/ttyO1"}};
  for (const Case& c : cases) EXPECT_STREQ(serial_device(c.board), c.dev) << c.board;
}
}  // namespace
