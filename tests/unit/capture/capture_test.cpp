/*
 * Tests the capture and resize modules on top of the simulated devices, from choosing a video
 * standard to handing pictures around. A test selects the board and its standards table, writes a
 * scenario or fault file, and passes a buffer table to Capture_create; Capture_get and Capture_put
 * then move buffers between test and driver until Capture_delete. The standards table stds is
 * global and is rewritten by Capture_setasHDMI and Capture_setasSDI, so the fixture saves it
 * before a test and restores it afterwards. Results are checked through return codes, open
 * descriptors, buffer use masks and the receiver log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "board/sim_root.h"
#include "common/mono_clock.h"
#include "encode_vga_h264/dmai/capture.h"
#include "encode_vga_h264/dmai/resize.h"
#include "platform/board/sim_picture.h"
#include "platform/board/sim_receiver.h"
#include "platform/sys/sys_dev.h"

namespace {
// Guards what outlives a single test: the global stds table and the one buffer table in tab_. A
// test deletes its capture handle itself, and does so before TearDown deletes the buffers that
// handle works on.
class CaptureTest : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    // Saved before the test body runs, because selecting a board's table overwrites stds for the
    // whole process.
    memcpy(saved_, stds, sizeof saved_);
  }
  void TearDown() override {
    memcpy(stds, saved_, sizeof saved_);
    if (tab_) BufTab_delete(tab_);
    SimRootTest::TearDown();
  }
  // A table of five NV12 buffers of w x h, as the capture thread makes it.
  BufTab_Handle table(int w, int h) {
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, w, h, w};
    // The line pitch equals the width, so 1280 x 720 gives 1382400 bytes a buffer. tab_ holds one
    // table at a time; a test needing another deletes the first.
    tab_ = BufTab_create(5, w * h * 3 / 2, &a.bAttrs);
    return tab_;
  }
  int free_buffers() {
    int n = 0;
    // A use mask of 0 means that nobody holds the buffer, so a result of 5 says the whole table is
    // free.
    for (int i = 0; i < BufTab_getNumBufs(tab_); i++) n += Buffer_getUseMask(BufTab_getBuf(tab_, i)) == 0;
    return n;
  }
  Capture_Attrs attrs(VideoStd_Type s) {
    Capture_Attrs a = Capture_Attrs_DM365_DEFAULT;
    a.videoStd = s;
    return a;
  }
  uint64_t saved_[VideoStd_COUNT];
  BufTab_Handle tab_ = nullptr;
};

TEST_F(CaptureTest, RequestedStandardsComeBackByTheFirstMatchingIndex) {
  struct Case {
    int board;  // 1 HDMI table, 7 SDI table, 3 the default one
    int request;
    int result;
    int std;
  } cases[] = {
      {1, VideoStd_720P_50, 0, VideoStd_720P_60},
      {1, VideoStd_1080P_50, 0, VideoStd_1080P_60},
      {1, VideoStd_HDMI_CUSTOM, 0, VideoStd_CUSTOM},
      {1, VideoStd_HDMI_XGA_60, 0, VideoStd_HDMI_XGA_60},
      {1, VideoStd_720P_30, 0, VideoStd_AUTO},  // no entry in this family
      {7, VideoStd_SDI_525I_60, 0, VideoStd_SDI_480I_60},
      {7, VideoStd_SDI_720P, 0, VideoStd_SDI_WXGAIV_60},
      {7, VideoStd_SDI_720P_60, 0, VideoStd_SDI_WXGAIV_60},
      {7, VideoStd_SDI_1080P, 0, VideoStd_SDI_1080P_60},
      {3, VideoStd_XGA, 0, VideoStd_XGA},
      {3, VideoStd_COUNT, -5, VideoStd_COUNT},
      {3, 200, -5, VideoStd_COUNT},
  };
  // The table is restored first because the previous case may have left another board's numbers in
  // it. Here board picks just the table; the simulated board stays type 3. Where two standards
  // share a driver number the lower index wins, so a request for 720P_50 on the HDMI table returns
  // 720P_60. Indices outside the table give -5.
  for (const Case& c : cases) {
    memcpy(stds, saved_, sizeof saved_);
    if (c.board == 1) Capture_setasHDMI(1);
    if (c.board == 7) Capture_setasSDI(1);
    Capture_Attrs a = attrs(static_cast<VideoStd_Type>(c.request));
    // The out-of-range cases expect this value back, which shows that a refused request writes no
    // result.
    VideoStd_Type got = VideoStd_COUNT;  // untouched
    int fds = open_fds();
    EXPECT_EQ(Capture_detectVideoStd(nullptr, &got, &a), c.result) << c.request;
    EXPECT_EQ(static_cast<int>(got), c.std) << c.request;
    EXPECT_EQ(open_fds(), fds) << "detection without a handle leaves nothing open";
  }
}

TEST_F(CaptureTest, QueryLoopAcceptsTheAutoNumberAfterThreeQueriesAndGivesUpOnEagain) {
  struct Case {
    int board;
    int request;
    const char* scenario;
    int result;
    int std;
  } cases[] = {
      {1, VideoStd_HDMI_AUTO, "family=hdmi\nwidth=1920\nheight=1080\nstill_auto=3\n", 0, VideoStd_HDMI_AUTO},
      {1, VideoStd_HDMI_AUTO, "family=hdmi\nwidth=1920\nheight=1080\nstill_auto=2\n", 0, VideoStd_HDMI720P + 1},
      {7, VideoStd_SDI_AUTO, "width=1920\nheight=1080\nstill_auto=3\n", 0, VideoStd_SDI_AUTO},
      {7, VideoStd_SDI_AUTO, "width=1280\nheight=720\nrefresh=50\nstill_auto=1\n", 0, VideoStd_SDI_720P_50},
      {3, VideoStd_AUTO, "width=1024\nheight=768\nquerystd_eagain=2\n", 0, VideoStd_XGA},
      {3, VideoStd_AUTO, "width=1024\nheight=768\nquerystd_eagain=3\n", -1, VideoStd_COUNT},
      {3, VideoStd_AUTO, "signal=0\n", 0, VideoStd_AUTO},
  };
  // Three queries are the limit. With still_auto=3 they all bring the auto number, which is then
  // accepted; with 2 the third brings the real standard. In the same way two EAGAIN answers are
  // survived and a third ends in -1. A missing signal on board 3 is no error and gives
  // VideoStd_AUTO.
  for (const Case& c : cases) {
    memcpy(stds, saved_, sizeof saved_);
    // Unlike in the test above, the simulated board must match the table, since the driver's
    // answer is looked up in it.
    set_board(c.board);
    if (c.board == 1) Capture_setasHDMI(1);
    if (c.board == 7) Capture_setasSDI(1);
    scenario(c.scenario);
    Capture_Attrs a = attrs(static_cast<VideoStd_Type>(c.request));
    VideoStd_Type got = VideoStd_COUNT;  // untouched
    EXPECT_EQ(Capture_detectVideoStd(nullptr, &got, &a), c.result) << c.scenario;
    EXPECT_EQ(static_cast<int>(got), c.std) << c.scenario;
  }
}

TEST_F(CaptureTest, CreationFailingAtAnyStepReleasesEverything) {
  set_board(3);
  scenario("width=1280\nheight=720\n");
  // Each entry breaks one step of the creation, across the resizer, the previewer and the video
  // device. A trailing count ends the fault after that many failures, so later calls of the same
  // kind work again.
  const char* steps[] = {
      "open /dev/davinci_resizer ENODEV",
      "ioctl /dev/davinci_resizer 0x40045206 EIO",
      "ioctl /dev/davinci_resizer 0x80045207 EIO",
      "ioctl /dev/davinci_resizer 0xC00C5204 EIO 1",
      "ioctl /dev/davinci_resizer 0xC00C5205 EIO",
      "open /dev/davinci_previewer ENODEV",
      "ioctl /dev/davinci_previewer 0x40045009 EIO",
      "ioctl /dev/davinci_previewer 0x8004500A EIO",
      "ioctl /dev/davinci_previewer 0xC00C5007 EIO 1",
      "ioctl /dev/davinci_previewer 0xC00C5008 EIO",
      "open /dev/video0 EBUSY",
      "ioctl /dev/video0 0xC050561A EIO",
      "ioctl /dev/video0 0xC0045627 EIO",
      "ioctl /dev/video0 0x80045626 EIO",
      "ioctl /dev/video0 0x40085618 EIO",
      "ioctl /dev/video0 0x80685600 EIO",
      "ioctl /dev/video0 0x80685600 EINVAL",
      "ioctl /dev/video0 0xC02C563A EIO",
      "ioctl /dev/video0 0xC0D05604 EIO",
      "ioctl /dev/video0 0xC0D05640 EIO",
      "ioctl /dev/video0 0xC0D05605 EIO",
      "ioctl /dev/video0 0xC0145608 ENOMEM",
      "ioctl /dev/video0 0xC058560F EIO 2",
      "ioctl /dev/video0 0x40045612 EIO",
  };
  // One table serves all the steps, so a buffer left in use by one failed creation would also show
  // up in the following ones.
  BufTab_Handle t = table(1280, 720);
  for (const char* step : steps) {
    faults(std::string(step) + "\n");
    // Counted just before the creation, so that a difference afterwards is a descriptor the failed
    // attempt left open.
    int fds = open_fds();
    Capture_Attrs a = attrs(VideoStd_720P_60);
    EXPECT_EQ(Capture_create(t, &a), nullptr) << step;
    EXPECT_EQ(open_fds(), fds) << step;
    EXPECT_EQ(free_buffers(), 5) << step;
  }
  // With the faults gone the same table must still do for a complete creation after two dozen
  // failed ones.
  faults("");
  Capture_Attrs a = attrs(VideoStd_720P_60);
  Capture_Handle h = Capture_create(t, &a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Capture_getVideoStd(h), VideoStd_720P_60);
  EXPECT_EQ(Capture_delete(h), 0);
  EXPECT_EQ(Capture_delete(nullptr), 0);
}

TEST_F(CaptureTest, BuffersCirculateAndAnyBufferOfTheTableMayTakeASlot) {
  scenario("width=1280\nheight=720\nrefresh=500\n");
  BufTab_Handle t = table(1280, 720);
  Capture_Attrs a = attrs(VideoStd_720P_60);
  Capture_Handle h = Capture_create(t, &a);
  ASSERT_NE(h, nullptr);
  Buffer_Handle spare = BufTab_getFreeBuf(t);
  ASSERT_NE(spare, nullptr);
  // A put fills a slot that a get has emptied. Before the first get there is none, and the call
  // returns -4.
  EXPECT_EQ(Capture_put(h, spare), -4) << "nothing is out yet";
  Buffer_Handle got = nullptr;
  ASSERT_EQ(Capture_get(h, &got), 0);
  EXPECT_EQ(sim_picture_frame_number(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(got)), 1280, 1280), 0);
  ASSERT_EQ(Capture_put(h, spare), 0);  // the spare takes the slot, `got` stays ours
  bool spareCame = false;
  int64_t last = Buffer_getTimeStamp(got);
  for (long n = 1; n <= 4; n++) {
    Buffer_Handle b = nullptr;
    ASSERT_EQ(Capture_get(h, &b), 0);
    const int64_t after = qel_mono_us();
    // The first buffer was replaced by the spare and never given back, so seeing it again would
    // mean the driver writes into memory the test owns.
    EXPECT_NE(b, got);
    spareCame = spareCame || b == spare;
    EXPECT_EQ(sim_picture_frame_number(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(b)), 1280, 1280), n);
    // The driver's stamp: a whole number of 2000-us frame periods on from
    // the last picture, and not in the future.
    const int64_t stamp = Buffer_getTimeStamp(b);
    EXPECT_GT(stamp, last);
    // Pictures may be skipped between two gets, so a gap of 4000 us is fine and one of 3000 us is
    // not.
    EXPECT_EQ((stamp - last) % 2000, 0) << stamp - last;
    EXPECT_LE(stamp, after);
    last = stamp;
    ASSERT_EQ(Capture_put(h, b), 0);
  }
  // Four gets are enough for the spare to come round, which proves its slot was really queued.
  EXPECT_TRUE(spareCame);
  EXPECT_EQ(Capture_delete(h), 0);
}

TEST_F(CaptureTest, HalfRateCapturesTheBoardsOwn720p60AtHalfTheRateOnACopy) {
  for (int board : {3, 1}) {
    memcpy(stds, saved_, sizeof saved_);
    set_board(board);
    if (board == 1) Capture_setasHDMI(1);
    BufTab_Handle t = table(1280, 720);
    Capture_Attrs a = attrs(VideoStd_720P_30);
    Capture_Handle h = Capture_create(t, &a);
    ASSERT_NE(h, nullptr) << board;
    EXPECT_EQ(a.videoStd, VideoStd_720P_30) << "the caller's attributes stay";
    // The handle reports the 60 Hz standard that was applied, not the 30 Hz one asked for. The
    // halving shows up in the frame interval read below, 1/30 s.
    EXPECT_EQ(Capture_getVideoStd(h), VideoStd_720P_60);
    v4l2_streamparm p;
    memset(&p, 0, sizeof p);
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Capture_ctl(h, VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);
    Capture_delete(h);
    // The next pass makes a new table. The capture goes first because it uses the buffers, and
    // clearing tab_ keeps TearDown from deleting them twice.
    BufTab_delete(tab_);
    tab_ = nullptr;
  }
}

TEST_F(CaptureTest, HdmiAutoOnAnUnlockedInputAppliesTheAutoNumber) {
  set_board(1);
  Capture_setasHDMI(1);
  scenario("family=hdmi\nstill_auto=3\n");
  BufTab_Handle t = table(1280, 720);
  Capture_Attrs a = attrs(VideoStd_HDMI_AUTO);
  // 70 has no picture size, so creation stops after applying 80.
  EXPECT_EQ(Capture_create(t, &a), nullptr);
  // The applied number is read from the driver's state because no handle exists to ask. It stays
  // set after the failed creation.
  EXPECT_EQ(sim_driver_state_load().std, 80u);
}

TEST_F(CaptureTest, CustomTimingRoundTripKeepsHdmi) {
  set_board(1);
  capture_customer_param c = {1280, 1024, 60, 108000000, 1688, 1066, 10, 20, 1, 0, 0, 0, 0};
  ASSERT_EQ(Capture_setCustomerVideoStd(nullptr, &c), 0);
  EXPECT_NE(read("/sim/receiver.log").find("video0 0x21 0x05 0x06"), std::string::npos);
  capture_customer_param back;
  memset(&back, 0, sizeof back);
  ASSERT_EQ(Capture_getCustomerVideoStd(nullptr, &back), 0);
  // A timing is read back with the standard's index as its type: 79 for HDMI, and 55 for the VGA
  // types 0 and 2 below. Index 79 must be accepted as input too, or a read-modify-write would turn
  // HDMI into VGA.
  EXPECT_EQ(back.type, 79);
  EXPECT_EQ(back.width, 1280u);
  EXPECT_EQ(back.height, 1024u);
  EXPECT_EQ(back.lineCounter, 1066);
  EXPECT_EQ(back.offset_vertical, 20);
  // Written back as read: still an HDMI custom timing.
  ASSERT_EQ(Capture_setCustomerVideoStd(nullptr, &back), 0);
  ASSERT_EQ(Capture_getCustomerVideoStd(nullptr, &back), 0);
  EXPECT_EQ(back.type, 79);
  for (int type : {0, 2}) {
    // The earlier HDMI writes are in this log; without removing it the check for an empty log
    // could not hold.
    std::remove((root_ + "/sim/receiver.log").c_str());
    c.type = type;
    ASSERT_EQ(Capture_setCustomerVideoStd(nullptr, &c), 0);
    ASSERT_EQ(Capture_getCustomerVideoStd(nullptr, &back), 0);
    EXPECT_EQ(back.type, 55);
    EXPECT_EQ(read("/sim/receiver.log"), "") << "no receiver write for VGA";
  }
  // Sizes the capture port cannot deliver are refused before anything is set.
  int fds = open_fds();
  for (uint32_t w : {0u, 5000u}) {
    capture_customer_param bad = c;
    bad.width = w;
    EXPECT_EQ(Capture_setCustomerVideoStd(nullptr, &bad), -1);
  }
  capture_customer_param bad = c;
  // This height is 2147483648, which turns negative in a signed 32-bit int, so it must not slip
  // under an upper limit.
  bad.height = 0x80000000u;
  EXPECT_EQ(Capture_setCustomerVideoStd(nullptr, &bad), -1);
  EXPECT_EQ(open_fds(), fds);
  ASSERT_EQ(Capture_getCustomerVideoStd(nullptr, &back), 0);
  // The refused calls changed nothing: the width is still that of the last accepted timing.
  EXPECT_EQ(back.width, 1280u);
}

TEST_F(CaptureTest, WindowRegisterAndLuminanceCalls) {
  scenario("width=1280\nheight=720\n");
  BufTab_Handle t = table(1280, 720);
  Capture_Attrs a = attrs(VideoStd_720P_60);
  Capture_Handle h = Capture_create(t, &a);
  ASSERT_NE(h, nullptr);
  struct {
    int top, sentTop;
  } tops[] = {{10, 9}, {0, 0}, {1, 0}};
  for (auto& c : tops) {
    capture_video_windows w = {c.top, 40, 1600, 900};
    ASSERT_EQ(Capture_setVideoWindows(h, &w), 0);
    capture_video_windows back;
    ASSERT_EQ(Capture_getVideoWindows(h, &back), 0);
    EXPECT_EQ(back.top, c.sentTop);
    EXPECT_EQ(back.left, 40);
    EXPECT_EQ(back.width, 1600);
  }
  EXPECT_EQ(Capture_setLum(h, 101), -1);
  EXPECT_EQ(Capture_setLum(h, -1), -1);
  // Values outside 0 to 100 must be stopped before a request is made, so the log is searched for
  // this register before the valid call. That call then logs 50 as 0x32.
  EXPECT_EQ(read("/sim/receiver.log").find(" 0x5c 0x0b "), std::string::npos) << "no request made";
  EXPECT_EQ(Capture_setLum(h, 50), 0);
  EXPECT_NE(read("/sim/receiver.log").find(" 0x5c 0x0b 0x32"), std::string::npos);
  // Direct registers of the VGA receiver.
  int v = -1;
  ASSERT_EQ(Capture_setReg(h, 4, 0), 0);
  ASSERT_EQ(Capture_setReg(h, 0x1A, 0xC7), 0);
  ASSERT_EQ(Capture_getReg(h, 0x1A, &v), 0);
  EXPECT_EQ(v, 0xC7);
  // Negative numbers are refused as register and as value alike.
  EXPECT_EQ(Capture_setReg(h, -1, 0), -1);
  EXPECT_EQ(Capture_seti2cReg(h, 0x21, 0x73, -1), -1);
  EXPECT_EQ(Capture_seti2cReg(h, 0x50, 0x00, 1), -1) << "no chip there";
  Capture_delete(h);
}

TEST_F(CaptureTest, SpiRegistersOnTheSdiBoard) {
  set_board(7);
  Capture_setasSDI(1);
  scenario("width=1920\nheight=1080\nrefresh=60\n");
  // The buffers have 1088 lines, a multiple of 16, and so are 8 lines taller than the picture.
  BufTab_Handle t = table(1920, 1088);
  Capture_Attrs a = attrs(VideoStd_SDI_AUTO);
  Capture_Handle h = Capture_create(t, &a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Capture_getVideoStd(h), VideoStd_SDI_1080P_60);
  int v = 0;
  // The value needs more than one byte, so reading it back whole shows that the upper half is
  // kept.
  ASSERT_EQ(Capture_setspiReg(h, 8, 0x0860), 0);
  ASSERT_EQ(Capture_getspiReg(h, 8, &v), 0);
  EXPECT_EQ(v, 0x0860);
  EXPECT_EQ(Capture_setspiReg(h, 8, -1), -1);
  Capture_delete(h);
}

TEST_F(CaptureTest, BoardTablesAreTakenOnlyWithANonZeroType) {
  EXPECT_EQ(Capture_setasHDMI(0), -1);
  EXPECT_EQ(Capture_setasSDI(0), -1);
  // A type of 0 returns -1 and must leave the table as it was, byte for byte. Selecting HDMI then
  // replaces it, and the auto entry becomes 80.
  EXPECT_EQ(memcmp(stds, saved_, sizeof saved_), 0);
  EXPECT_EQ(stds[VideoStd_720P_60], 0x1000000000000ull);
  EXPECT_EQ(Capture_setasHDMI(1), 0);
  EXPECT_EQ(stds[VideoStd_HDMI_AUTO], 80u);
}

TEST_F(CaptureTest, ContinuousChainFailures) {
  faults("open /dev/davinci_resizer ENODEV\n");
  // The two functions report failure differently: 0 here when the resizer cannot be opened, -1
  // from the previewer when a configuration call fails. The delete functions accept 0 and return
  // 0.
  EXPECT_EQ(Resizer_continuous_config(), 0);
  faults("ioctl /dev/davinci_previewer 0xC00C5008 EIO\n");
  int fds = open_fds();
  EXPECT_EQ(Previewer_continuous_config(), -1);
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(Resizer_continuous_delete(0), 0);
  EXPECT_EQ(Previewer_continuous_delete(0), 0);
}

TEST_F(CaptureTest, OneShotResizeChecksRatiosAndFindsTheChromaPlane) {
  auto gfx = [](int w, int h, int pitch) {
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, w, h, pitch};
    return Buffer_create(pitch * h * 3 / 2, &a.bAttrs);
  };
  Resize_Handle r = Resize_create(&Resize_Attrs_DEFAULT);
  ASSERT_NE(r, nullptr);
  struct {
    int sw, dw;
    int result;
  } ratios[] = {{1920, 100, -5}, {100, 1000, -5}, {1920, 1280, 0}};
  // 1920 to 100 shrinks about 19 times and 100 to 1000 enlarges 10 times; both are refused, while
  // 1920 to 1280 is a factor of 1.5. The pitch is rounded up to a multiple of 32, so a width of
  // 100 gets 128-byte lines.
  for (auto& c : ratios) {
    Buffer_Handle s = gfx(c.sw, 64, (c.sw + 31) & ~31), d = gfx(c.dw, 64, (c.dw + 31) & ~31);
    EXPECT_EQ(Resize_config(r, s, d), c.result) << c.sw << "->" << c.dw;
    Buffer_delete(s);
    Buffer_delete(d);
  }
  EXPECT_EQ(Resize_config(nullptr, nullptr, nullptr), -5);
  // A 720 x 576 picture with 736-byte lines: its chroma plane starts
  // 736 x 576 = 720 x 576 + 9216 bytes in.
  Buffer_Handle s = gfx(720, 576, 736), d = gfx(352, 288, 352);
  uint8_t* sp = reinterpret_cast<uint8_t*>(Buffer_getUserPtr(s));
  // The planes get different values so that a wrong chroma offset is visible. Computed from the
  // width, it would be 414720 instead of 423936, and the first output chroma bytes would be 100
  // instead of 200.
  memset(sp, 100, 736 * 576);
  memset(sp + 736 * 576, 200, 736 * 288);
  ASSERT_EQ(Resize_420SP(r, s, d), 0);
  uint8_t* dp = reinterpret_cast<uint8_t*>(Buffer_getUserPtr(d));
  EXPECT_EQ(dp[0], 100);
  EXPECT_EQ(dp[352 * 288], 200);
  // The last chroma byte is checked as well, so the plane must be filled to its end at 152064
  // bytes.
  EXPECT_EQ(dp[352 * 288 + 352 * 144 - 1], 200);
  EXPECT_EQ(Buffer_getNumBytesUsed(d), 352 * 288 * 3 / 2);
  Buffer_delete(s);
  Buffer_delete(d);
  EXPECT_EQ(Resize_delete(r), 0);
}
}  // namespace
