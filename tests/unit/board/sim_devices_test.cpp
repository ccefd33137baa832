/*
 * Exercises the simulated board's device nodes directly through sys_open, sys_ioctl and sys_write,
 * with no capture library in between. A test describes the input signal in a scenario file under a
 * temporary root, makes the device calls, then checks results, errno, picture bytes or the logs
 * the simulation writes. Picture tests mostly follow one order: write the scenario, bring up the
 * resizer and previewer with chain(), let stream() set the format and queue buffers, switch
 * streaming on, then dequeue and requeue. The others cover standard queries, receiver registers,
 * audio files, GPIO lines and the resizer's own argument checks.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "board/sim_root.h"
#include "common/mono_clock.h"
#include "platform/board/capture_if.h"
#include "platform/board/i2c_if.h"
#include "platform/board/ipipe_if.h"
#include "platform/board/sim_picture.h"
#include "platform/sys/sys_dev.h"

namespace {
// The resizer and previewer descriptors are members so that they stay open during the test and
// TearDown can close them even after a failed ASSERT. chain() overwrites both, so a test that
// calls it twice closes the first pair itself.
class SimDevices : public SimRootTest {
 protected:
  // Opens the resizer and previewer in continuous mode with the resizer's
  // first output on, as the capture chain does.
  void chain(bool output1 = true) {
    rsz_ = sys_open("/dev/davinci_resizer", O_RDWR);
    prv_ = sys_open("/dev/davinci_previewer", O_RDWR);
    ASSERT_GE(rsz_, 0);
    ASSERT_GE(prv_, 0);
    uint32_t mode = IMP_MODE_CONTINUOUS;
    ASSERT_EQ(sys_ioctl(rsz_, RSZ_S_OPER_MODE, &mode), 0);
    ASSERT_EQ(sys_ioctl(prv_, PREV_S_OPER_MODE, &mode), 0);
    // This first configuration carries no structure (length 0, null pointer). The read-back below
    // then fills cfg, which is uninitialised until that point, so that just the output 1 switch
    // differs when it is written again.
    rsz_channel_config rc = {IMP_MODE_CONTINUOUS, 1, 0, nullptr};
    ASSERT_EQ(sys_ioctl(rsz_, RSZ_S_CONFIG, &rc), 0);
    rsz_continuous_config cfg;
    rc.len = sizeof cfg;
    rc.config = &cfg;
    ASSERT_EQ(sys_ioctl(rsz_, RSZ_G_CONFIG, &rc), 0);
    cfg.output1.enable = output1;
    ASSERT_EQ(sys_ioctl(rsz_, RSZ_S_CONFIG, &rc), 0);
    prev_channel_config pc = {IMP_MODE_CONTINUOUS, 0, nullptr};
    ASSERT_EQ(sys_ioctl(prv_, PREV_S_CONFIG, &pc), 0);
  }
  void TearDown() override {
    // Both are still -1 in tests that never call chain(). The devices are closed before the base
    // class drops the temporary root.
    if (rsz_ >= 0) sys_close(rsz_);
    if (prv_ >= 0) sys_close(prv_);
    SimRootTest::TearDown();
  }
  // /dev/video0 streaming NV12 of w x h into n user buffers.
  int stream(int w, int h, int n, std::vector<std::vector<uint8_t>>* mem) {
    int fd = sys_open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0);
    v4l2_format f;
    memset(&f, 0, sizeof f);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<uint32_t>(w);
    f.fmt.pix.height = static_cast<uint32_t>(h);
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    EXPECT_EQ(sys_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    v4l2_requestbuffers rb = {static_cast<uint32_t>(n), V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_USERPTR, 0, 0, {}};
    EXPECT_EQ(sys_ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    // The buffer size comes from sizeimage as the driver filled it in on VIDIOC_S_FMT, not from w
    // and h. The driver gets raw pointers into these vectors, so the caller must keep mem alive
    // and unresized while fd streams.
    mem->assign(static_cast<size_t>(n), std::vector<uint8_t>(f.fmt.pix.sizeimage));
    for (int i = 0; i < n; i++) EXPECT_EQ(queue(fd, i, (*mem)[static_cast<size_t>(i)]), 0);
    return fd;
  }
  static int queue(int fd, int i, std::vector<uint8_t>& m, uint32_t len = 0) {
    v4l2_buffer b;
    memset(&b, 0, sizeof b);
    b.index = static_cast<uint32_t>(i);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = reinterpret_cast<unsigned long>(m.data());
    // With len left at 0 the vector's real size is announced, which is how a test offers a buffer
    // that is too short.
    b.length = len ? len : static_cast<uint32_t>(m.size());
    return sys_ioctl(fd, VIDIOC_QBUF, &b);
  }
  // Waits for a picture unless CAP_FIONBIO was set on fd. On success b->index tells which vector
  // holds the picture and must be queued again.
  static int dq(int fd, v4l2_buffer* b) {
    memset(b, 0, sizeof *b);
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_USERPTR;
    return sys_ioctl(fd, VIDIOC_DQBUF, b);
  }
  int rsz_ = -1, prv_ = -1;
};

TEST_F(SimDevices, StreamOnNeedsTheContinuousChainWithOutputOne) {
  std::vector<std::vector<uint8_t>> mem;
  int fd = stream(640, 480, 2, &mem);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), -1);
  chain(false);
  EXPECT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), -1) << "output 1 off";
  // chain(true) is about to overwrite both descriptors, and TearDown closes just the last pair.
  sys_close(rsz_);
  sys_close(prv_);
  chain(true);
  EXPECT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  sys_close(fd);
}

TEST_F(SimDevices, PicturesCarryConsecutiveFrameNumbersAndShortBuffersAreRefused) {
  scenario("refresh=500\n");
  chain();
  std::vector<std::vector<uint8_t>> mem;
  int fd = stream(640, 480, 3, &mem);
  // 307200 bytes hold the luma alone; an NV12 picture of this size takes 640 x 480 x 3 / 2 =
  // 460800.
  std::vector<uint8_t> small(640 * 480);
  EXPECT_EQ(queue(fd, 0, small), -1) << "buffer shorter than the picture";
  EXPECT_EQ(errno, EINVAL);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  // Six pictures pass through three buffers, so the loop depends on the requeue at its end. The
  // driver's sequence and the number read out of the picture itself must agree, both counting from
  // 0.
  for (uint32_t n = 0; n < 6; n++) {
    v4l2_buffer b;
    ASSERT_EQ(dq(fd, &b), 0);
    EXPECT_EQ(b.sequence, n);
    EXPECT_EQ(b.bytesused, 640u * 480 * 3 / 2);
    EXPECT_EQ(sim_picture_frame_number(mem[b.index].data(), 640, 640), static_cast<long>(n));
    ASSERT_EQ(queue(fd, static_cast<int>(b.index), mem[b.index]), 0);
  }
  sys_close(fd);
}

TEST_F(SimDevices, StampsGoOnWhenTheInputRateChanges) {
  // From 2-ms to 100-ms frames: the new frame clock's first frame would lie
  // before the last one handed out, so the next one comes instead.
  scenario("refresh=500\n");
  chain();
  std::vector<std::vector<uint8_t>> mem;
  int fd = stream(320, 240, 3, &mem);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  // The seconds are widened before the multiplication, since microseconds outgrow 32 bits after
  // about 2147 seconds.
  auto stamp = [](const v4l2_buffer& b) { return static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec; };
  v4l2_buffer b;
  ASSERT_EQ(dq(fd, &b), 0);
  const int64_t before = stamp(b);
  ASSERT_EQ(queue(fd, static_cast<int>(b.index), mem[b.index]), 0);
  // The rate changes while streaming is on; the stream is neither stopped nor configured again.
  scenario("refresh=10\n");
  ASSERT_EQ(dq(fd, &b), 0);
  EXPECT_GT(stamp(b), before);
  EXPECT_LE(stamp(b), qel_mono_us());
  sys_close(fd);
}

TEST_F(SimDevices, NonBlockingDequeueWithoutADueFrameIsEagainAndStreamOffWakesAWaiter) {
  // Two seconds a picture: the first request gets the picture completed
  // half a period before it, the next one is due a second later.
  scenario("refresh=1\ninterlaced=1\n");
  chain();
  std::vector<std::vector<uint8_t>> mem;
  int fd = stream(320, 240, 2, &mem);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  int on = 1;
  ASSERT_EQ(sys_ioctl(fd, CAP_FIONBIO, &on), 0);
  v4l2_buffer b;
  const int64_t asked = qel_mono_us();
  ASSERT_EQ(dq(fd, &b), 0);
  const int64_t answered = qel_mono_us();
  EXPECT_EQ(b.sequence, 0u);
  const int64_t stamp = static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
  // The two limits enclose the stamp without knowing the exact moment of the request. If the call
  // ran from 10.000 s to 10.001 s, the stamp must lie between 9.000 s and 9.001 s.
  EXPECT_GE(stamp, asked - 1000000) << "stamped with its completion, half a period before the request";
  EXPECT_LE(stamp, answered - 1000000);
  EXPECT_EQ(dq(fd, &b), -1);
  EXPECT_EQ(errno, EAGAIN);
  on = 0;
  ASSERT_EQ(sys_ioctl(fd, CAP_FIONBIO, &on), 0);
  int r = 0, e = 0;
  std::thread waiter([&] {
    v4l2_buffer wb;
    r = dq(fd, &wb);
    // errno belongs to the thread that made the call, so it is saved here and compared after the
    // join.
    e = errno;
  });
  // Nothing makes the main thread wait until the waiter is inside its dequeue, so the expected
  // EINVAL has to come out in either order.
  EXPECT_EQ(sys_ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
  waiter.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, EINVAL);
  // Close wakes a waiter too.
  ASSERT_EQ(queue(fd, 0, mem[0]), 0);
  // Streaming off takes the queued buffers back, so both are queued again before the restart.
  ASSERT_EQ(queue(fd, 1, mem[1]), 0);
  ASSERT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  // With this picture taken, the next one is about a second away and the second waiter has
  // something to wait for.
  ASSERT_EQ(dq(fd, &b), 0);  // the picture that is there at once
  std::thread waiter2([&] {
    v4l2_buffer wb;
    r = dq(fd, &wb);
  });
  sys_close(fd);
  // Joining before the test ends matters: the thread refers to r and fd on this stack frame.
  waiter2.join();
  EXPECT_EQ(r, -1);
}

TEST_F(SimDevices, WithoutSignalFreeRunGivesBluePictures) {
  scenario("signal=0\nfree_run=1\nrefresh=500\n");
  chain();
  std::vector<std::vector<uint8_t>> mem;
  int fd = stream(64, 32, 1, &mem);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(sys_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  v4l2_buffer b;
  ASSERT_EQ(dq(fd, &b), 0);
  EXPECT_EQ(mem[0][0], 41);
  // The chroma plane follows 64 x 32 = 2048 luma bytes, and NV12 puts Cb first in each pair.
  EXPECT_EQ(mem[0][64 * 32], 240);  // Cb
  scenario("signal=0\nfree_run=0\nrefresh=500\n");
  // A buffer is queued again so that the EAGAIN below comes from the missing signal and not from
  // an empty queue.
  ASSERT_EQ(queue(fd, 0, mem[0]), 0);
  int on = 1;
  ASSERT_EQ(sys_ioctl(fd, CAP_FIONBIO, &on), 0);
  EXPECT_EQ(dq(fd, &b), -1) << "no signal and no free run: nothing comes";
  EXPECT_EQ(errno, EAGAIN);
  sys_close(fd);
}

TEST_F(SimDevices, QueryStdFollowsTheScenarioInTheBoardsNumbers) {
  struct Case {
    int board;
    const char* scenario;
    uint64_t number;
  } cases[] = {
      {3, "width=1024\nheight=768\nrefresh=60\n", 0x2000000000000000ull},
      {3, "signal=0\n", 0},
      {1, "family=hdmi\nwidth=1920\nheight=1080\nrefresh=60\n", 0x15},
      {1, "family=vga\nwidth=1024\nheight=768\nrefresh=60\n", 0x0C},
      {1, "family=hdmi\nwidth=1234\nheight=567\nrefresh=60\n", 80},  // not locked
      {7, "width=1920\nheight=1080\nrefresh=50\ninterlaced=1\n", 10},
      {7, "signal=0\n", 17},
  };
  // The same signal has a different number per board: 1920x1080 at 60 Hz is 0x15 on board 1, while
  // 1080 lines interlaced at 50 Hz is 10 on board 7. No signal is 0 on board 3 but 17 on board 7.
  // The device is opened anew after the board type changes.
  for (const Case& c : cases) {
    set_board(c.board);
    scenario(c.scenario);
    int fd = sys_open("/dev/video0", O_RDWR);
    // A preset that no case expects, so a call that leaves id alone cannot pass, not even where 0
    // is expected.
    v4l2_std_id id = 1234;
    EXPECT_EQ(sys_ioctl(fd, VIDIOC_QUERYSTD, &id), 0);
    EXPECT_EQ(id, c.number) << c.board << " " << c.scenario;
    sys_close(fd);
  }
}

// The receiver's embedded-audio file follows the scenario's audio_rate once
// the capture driver looks at the input; the encoder's first character (its
// choice of audio input) survives every update, also to a shorter number.
TEST_F(SimDevices, ReceiverAudioFileFollowsTheScenarioRate) {
  struct Case {
    int board;
    const char* file;
  } cases[] = {{1, "/proc/adv7441/audio"}, {7, "/proc/gv7601/audio"}};
  // Asking for the standard is what makes the driver look at the input and refresh the audio file,
  // so a query follows each scenario change.
  auto query = [] {
    int fd = sys_open("/dev/video0", O_RDWR);
    v4l2_std_id id = 0;
    EXPECT_EQ(sys_ioctl(fd, VIDIOC_QUERYSTD, &id), 0);
    sys_close(fd);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    set_board(c.board);
    std::remove((root_ + "/sim/input").c_str());
    query();  // no scenario: the default rate, line input until the encoder says otherwise
    EXPECT_EQ(read(c.file), "0 48000\n");
    write(c.file, "1 48000\n");  // the encoder selects the embedded audio
    scenario("audio_rate=44100\n");
    query();
    EXPECT_EQ(read(c.file), "1 44100\n");
    scenario("audio_rate=8000\n");
    query();
    EXPECT_EQ(read(c.file), "1 8000\n");
    scenario("audio_rate=0\n");  // no audio in the signal
    query();
    EXPECT_EQ(read(c.file), "1 0\n");
  }
  // The VGA receiver has no audio file.
  set_board(3);
  // The first case left this file behind; it has to go, or its existence would say nothing about
  // board 3.
  std::remove((root_ + "/proc/adv7441/audio").c_str());
  query();
  std::ifstream none(root_ + "/proc/adv7441/audio");
  EXPECT_FALSE(none.good());
}

// Reads one register over /dev/i2c/0 in a combined transfer.
int i2c_read(int fd, int addr, int reg, uint8_t* v) {
  // The register number is written as one byte and the value read in the same transfer. Success
  // returns 2, the number of messages, and a failure returns -1.
  uint8_t r = static_cast<uint8_t>(reg);
  i2c_msg m[2] = {{static_cast<uint16_t>(addr), 0, 1, &r}, {static_cast<uint16_t>(addr), I2C_M_RD, 1, v}};
  i2c_rdwr_ioctl_data d = {m, 2};
  return sys_ioctl(fd, I2C_RDWR, &d);
}

TEST_F(SimDevices, ReceiverRegistersAreSharedByBothRoutesAndMeasurementsAreReadOnly) {
  set_board(1);
  int i2c = sys_open("/dev/i2c/0", O_RDWR);
  int video = sys_open("/dev/video0", O_RDWR);
  ASSERT_GE(i2c, 0);
  // A plain write after I2C_SLAVE: register 0x73 := 0xD0 on chip 0x21.
  ASSERT_EQ(sys_ioctl(i2c, I2C_SLAVE, reinterpret_cast<void*>(0x21)), 0);
  uint8_t w[2] = {0x73, 0xD0};
  EXPECT_EQ(sys_write(i2c, w, 2), 2);
  uint8_t g[4] = {0x21, 0x73, 0, 0};
  // The request holds chip and register in the first two bytes and the answer replaces the first,
  // so g[0] goes from 0x21 to 0xD0.
  ASSERT_EQ(sys_ioctl(video, VIDIOC_G_I2CREG, g), 0);
  EXPECT_EQ(g[0], 0xD0);
  // The driver's route writes, /dev/i2c/0 reads.
  uint8_t s[4] = {0x37, 0x10, 0x5A, 0};
  ASSERT_EQ(sys_ioctl(video, VIDIOC_S_I2CREG, s), 0);
  uint8_t v = 0;
  ASSERT_EQ(i2c_read(i2c, 0x37, 0x10, &v), 2);
  EXPECT_EQ(v, 0x5A);
  // Measurement: no scenario gives 1280x720; writing it changes nothing.
  uint8_t m[4] = {0x35, 0x08, 0x11, 0};
  // The write reports success although it has no effect. 1280 is 0x500, so the low byte must still
  // read 0 and not the 0x11 sent here.
  ASSERT_EQ(sys_ioctl(video, VIDIOC_S_I2CREG, m), 0);
  ASSERT_EQ(i2c_read(i2c, 0x35, 0x08, &v), 2);
  EXPECT_EQ(v, 1280 & 0xFF);
  // No chip at 0x50 on this bus.
  EXPECT_EQ(i2c_read(i2c, 0x50, 0, &v), -1);
  EXPECT_EQ(errno, ENXIO);
  // An injected register fault.
  faults("i2c /dev/i2c/0@0x21:0xb1 EIO 1\n");
  // The fault's count of 1 is used up by this read, and the same read succeeds right after it.
  EXPECT_EQ(i2c_read(i2c, 0x21, 0xB1, &v), -1);
  EXPECT_EQ(i2c_read(i2c, 0x21, 0xB1, &v), 2);
  std::string log = read("/sim/receiver.log");
  EXPECT_NE(log.find(" i2c0 0x21 0x73 0xd0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" video0 0x37 0x10 0x5a\n"), std::string::npos) << log;
  sys_close(i2c);
  sys_close(video);
  EXPECT_EQ(sys_open("/dev/i2c/5", O_RDWR), -1);
}

TEST_F(SimDevices, WithoutScenarioTheInputCarriesTheAppliedStandard) {
  set_board(1);
  int video = sys_open("/dev/video0", O_RDWR);
  v4l2_std_id id = 0x15;  // the HDMI receiver's 1920x1080 at 60 Hz
  ASSERT_EQ(sys_ioctl(video, VIDIOC_S_STD, &id), 0);
  // The node is closed before the registers are read: the applied standard outlasts the descriptor
  // that set it.
  sys_close(video);
  int i2c = sys_open("/dev/i2c/0", O_RDWR);
  uint8_t hi = 0, lo = 0;
  ASSERT_EQ(i2c_read(i2c, 0x35, 0x07, &hi), 2);
  ASSERT_EQ(i2c_read(i2c, 0x35, 0x08, &lo), 2);
  // The width's upper bits are the low four of register 0x07. For 1920 = 0x780 they are 7, and
  // register 0x08 holds 0x80: 7 x 256 + 128.
  EXPECT_EQ(((hi & 0x0F) << 8) + lo, 1920);
  ASSERT_EQ(i2c_read(i2c, 0x35, 0x0A, &lo), 2);
  EXPECT_EQ(lo, 1080 & 0xFF);
  sys_close(i2c);
}

TEST_F(SimDevices, GpioLevelsAndLog) {
  int fd = sys_open("/dev/dm365_gpio", O_RDWR);
  gpio_line l = {80, 1};
  ASSERT_EQ(sys_ioctl(fd, GPIO_SET_LINE, &l), 0);
  // A level is high for any non-zero value, not by its lowest bit, which is clear here; the line
  // must still read back as 1.
  l = {80, 0xFFFFFFFE};
  ASSERT_EQ(sys_ioctl(fd, GPIO_SET_LINE, &l), 0);
  sys_close(fd);
  fd = sys_open("/dev/TI81XX_GPIO", O_RDWR);
  // The value starts as 7 so that the 1 must come from the device. The line was set through the
  // other node, so both names reach the same levels.
  gpio_line r = {80, 7};
  ASSERT_EQ(sys_ioctl(fd, GPIO_GET_LINE, &r), 0);
  EXPECT_EQ(r.value, 1u);
  r = {999, 0};
  EXPECT_EQ(sys_ioctl(fd, GPIO_GET_LINE, &r), -1);
  sys_close(fd);
  std::string log = read("/sim/gpio.log");
  EXPECT_NE(log.find(" 80 1\n"), std::string::npos) << log;
}

TEST_F(SimDevices, ResizerChecksTheConfigurationLength) {
  int fd = sys_open("/dev/davinci_resizer", O_RDWR);
  uint32_t mode = IMP_MODE_CONTINUOUS;
  ASSERT_EQ(sys_ioctl(fd, RSZ_S_OPER_MODE, &mode), 0);
  rsz_continuous_config cfg;
  // A length of 100 does not match the structure and is refused, while length 0 below is accepted
  // even with a pointer present.
  rsz_channel_config ch = {IMP_MODE_CONTINUOUS, 1, 100, &cfg};
  EXPECT_EQ(sys_ioctl(fd, RSZ_S_CONFIG, &ch), -1);
  ch.len = 0;
  ASSERT_EQ(sys_ioctl(fd, RSZ_S_CONFIG, &ch), 0);
  ch.len = sizeof cfg;
  ch.oper_mode = IMP_MODE_SINGLE_SHOT;
  EXPECT_EQ(sys_ioctl(fd, RSZ_G_CONFIG, &ch), -1) << "mode of the channel differs";
  sys_close(fd);
}
}  // namespace
