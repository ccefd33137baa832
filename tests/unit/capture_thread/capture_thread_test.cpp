/*
 * Tests the capture thread from its parts up to a full run. The start-up calculations come first,
 * then the functions that program a simulated receiver or read configuration files, and last the
 * whole thread with the test standing in for the video side. In a full run both sides meet once
 * when the standard is known and once when the device is open; pictures then travel through one
 * queue and return through another until a flush or the quit flag ends the loop. The device
 * handle, the table of standards and the quit flag are process-wide.
 */
#include "encode_vga_h264/capture_thread.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/sim_root.h"
#include "common/fifo_records.h"
#include "common/osd_config.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/input_detect.h"
#include "platform/board/sim_picture.h"
#include "platform/board/sim_receiver.h"
#include "platform/sys/sys_dev.h"

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(CaptureStart, FramePeriodFromTheRate) {
  // Rates are in thousandths of a picture per second and periods in whole microseconds, cut off
  // rather than rounded: 1000000000 / 60000 is 16666.67 and gives 16666. A rate of zero or less
  // gives 0 instead of dividing by it.
  struct {
    int rate;
    int64_t period;
  } cases[] = {{25000, 40000}, {30000, 33333}, {60000, 16666}, {15000, 66666}, {0, 0}, {-5, 0}};
  for (auto& c : cases) EXPECT_EQ(capture_frame_period(c.rate), c.period) << c.rate;
}

TEST(CaptureStart, RefreshVariantsOfTheLuminanceSetting) {
  // Only exactly 75 and 85 select a variant; 50 and 76 leave the standard as it is. So does a
  // standard without a variant for that value, such as 26 with 75 or 18 with 85, except that 28
  // with 85 becomes VideoStd_CUSTOM.
  struct {
    int std, lum, want;
  } cases[] = {
      {18, 75, 37}, {19, 75, 38}, {20, 75, 43}, {22, 75, 44}, {23, 75, 45}, {24, 75, 46}, {25, 75, 47}, {29, 75, 51},
      {20, 85, 58}, {22, 85, 59}, {23, 85, 60}, {24, 85, 61}, {26, 85, 63}, {28, 85, VideoStd_CUSTOM},
      {26, 75, 26}, {18, 85, 18}, {20, 50, 20}, {20, 76, 20}, {70, 75, 70},
  };
  for (auto& c : cases) EXPECT_EQ(capture_refresh_variant(c.std, c.lum), c.want) << c.std << " lum " << c.lum;
  EXPECT_EQ(capture_custom_kind(VideoStd_HDMI_CUSTOM), VideoStd_HDMI_CUSTOM);
  EXPECT_EQ(capture_custom_kind(VideoStd_SDI_CUSTOM), VideoStd_SDI_CUSTOM);
  EXPECT_EQ(capture_custom_kind(18), VideoStd_CUSTOM);
}

TEST(CaptureStart, PictureSizeFromTheSettingOrTheStandard) {
  // A setting of 1000x700 becomes 1024x688: 1000 goes up to 32 * 32 and 700 goes down to 43 * 16.
  // The standard's own height goes up instead, so 600 becomes 608. One zero side is enough to
  // ignore the setting, and an unusable setting falls back to the standard while the call still
  // returns 0.
  struct {
    int std, cfgW, cfgH, w, h;
    bool larger, bad;
  } cases[] = {
      {18, 1000, 700, 1024, 688, false, false},    // width up to 32, height down to 16
      {9, 1920, 1088, 1920, 1088, true, false},    // larger than the input: logged, kept
      {9, 1920, 600, 1920, 592, false, false},     // only one side larger: not logged
      {9, 0, 0, 1280, 720, false, false},          // the standard's own size
      {17, 0, 500, 800, 608, false, false},        // 600 lines rounded up to 16
      {9, 1000, 10, 1280, 720, false, true},       // under 16 lines: nothing to size
      {9, INT_MAX, 720, 1280, 720, false, true},   // would overflow on rounding
      {9, 4096, 2160, 1280, 720, true, true},      // beyond the capture port
  };
  for (auto& c : cases) {
    int w = 0, h = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_picture_size(c.std, c.cfgW, c.cfgH, &w, &h), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, c.w) << c.cfgW << "x" << c.cfgH;
    EXPECT_EQ(h, c.h) << c.cfgW << "x" << c.cfgH;
    EXPECT_EQ(out.find("User resolution (") != std::string::npos, c.larger) << out;
    EXPECT_EQ(err.find("is not usable, using the standard's size") != std::string::npos, c.bad) << err;
    EXPECT_NE(out.find("capture: imageWidth=" + std::to_string(c.w) + ", imageHeight=" + std::to_string(c.h)),
              std::string::npos);
  }
  // VideoStd_AUTO has no size of its own. A setting of 640x480 does not help, because the
  // standard's size is looked up in that case too; only the message differs.
  int w = -1, h = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(capture_picture_size(VideoStd_AUTO, 0, 0, &w, &h), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to calculate Buffer dimensions"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(capture_picture_size(VideoStd_AUTO, 640, 480, &w, &h), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to calculate resolution of video standard"),
            std::string::npos);
}

TEST(CaptureStart, EdidImagesAreWholeAndChosenByTheHeight) {
  for (const EdidImage& img : edid_data) {
    for (int block = 0; block < 2; block++) {
      unsigned sum = 0;
      // The last byte of a 128-byte EDID block makes the block's sum a multiple of 256, so an edit
      // to the data needs a new checksum.
      for (int i = 0; i < 128; i++) sum += img.edid[block * 128 + i];
      EXPECT_EQ(sum % 256, 0u) << img.name << " block " << block;
    }
    EXPECT_EQ(memcmp(img.edid, "\x00\xff\xff\xff\xff\xff\xff\x00", 8), 0);
    EXPECT_EQ(img.edid[126], 1) << "one extension";
    EXPECT_EQ(img.edid[128], 0x02) << "CEA-861 extension";
    EXPECT_EQ(img.edid[129], 0x03);
  }
  // Preferred timings: active width and height of the first descriptor.
  auto active = [](const EdidImage& img) {
    const uint8_t* d = img.edid + 54;
    // The low eight bits and the upper four sit in separate bytes: a width of 1920 is 0x780,
    // stored as 0x80 in d[2] and 7 in the high half of d[4]. The shifts bind tighter than the
    // bitwise or, so no further brackets are needed.
    return std::make_pair(d[2] | (d[4] >> 4) << 8, d[5] | (d[7] >> 4) << 8);
  };
  EXPECT_EQ(active(edid_data[EDID_IMAGE_1920X1200]), std::make_pair(1920, 1200));
  EXPECT_EQ(active(edid_data[EDID_IMAGE_1024X768]), std::make_pair(1024, 768));
  EXPECT_EQ(active(edid_data[EDID_IMAGE_1280X960]), std::make_pair(1280, 960));
  EXPECT_STREQ(edid_data[EDID_IMAGE_1920X1200].name, "HDMI_1920X1200");

  EXPECT_EQ(capture_edid_image(85), EDID_IMAGE_1920X1200);  // HDMI 1920x1200
  EXPECT_EQ(capture_edid_image(72), EDID_IMAGE_1024X768);   // HDMI 1024x768
  EXPECT_EQ(capture_edid_image(84), EDID_IMAGE_1024X768);   // HDMI 1080p
  testing::internal::CaptureStderr();
  EXPECT_EQ(capture_edid_image(VideoStd_HDMI_AUTO), EDID_IMAGE_1024X768);  // no size known
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to calculate resolution"), std::string::npos);
}

TEST(CaptureStart, OnlyAWholeOverlayNoticeIsActedOn) {
  int p[2];
  // Without O_NONBLOCK a poll of the empty pipe could wait forever, since the write end is still
  // open.
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // A failed ASSERT inside this lambda leaves only the lambda; the test itself goes on with its
  // next line.
  auto notice = [&](const char* magic, int32_t type) {
    uint8_t rec[8];
    ASSERT_EQ(fifo_m2s_encode(rec, sizeof rec, magic, type, nullptr), 8u);
    ASSERT_EQ(::write(p[1], rec, sizeof rec), 8);
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_NONE) << "nothing waiting";
  notice(FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD);
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_RELOAD);
  notice(FIFO_M2S_MAGIC_QELF, FIFO_M2S_OSD_RELOAD);
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_DROPPED);
  notice(FIFO_M2S_MAGIC_QELH, 7);
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_NONE) << "other types are ignored";
  // The length is passed by hand because the text holds a zero byte. Five of the eight bytes of a
  // record are dropped at once and not kept for completion, so the following poll finds nothing.
  ASSERT_EQ(::write(p[1], "qelh\x00", 5), 5);
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_DROPPED) << "a short record";
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_NONE);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "capture:fifomsg sync error,just drop"), 2) << out;
  close(p[1]);
  EXPECT_EQ(capture_fifo_poll(p[0]), CAPTURE_FIFO_NONE) << "no writer";
  close(p[0]);
  EXPECT_EQ(capture_fifo_poll(-1), CAPTURE_FIFO_NONE);
}

// Stray bytes in front of notices cost only themselves: the reader drops
// them up to the next magic and takes the notices that follow whole.
TEST(CaptureStart, StrayBytesBeforeNoticesAreDroppedUpToTheNextMagic) {
  uint8_t reload[8], other[8];
  ASSERT_EQ(fifo_m2s_encode(reload, sizeof reload, FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD, nullptr), 8u);
  ASSERT_EQ(fifo_m2s_encode(other, sizeof other, FIFO_M2S_MAGIC_QELH, 7, nullptr), 8u);
  const std::string R(reinterpret_cast<char*>(reload), 8), O(reinterpret_cast<char*>(other), 8);
  // A pipe has no record borders, so the reader sees the writes of a case as one run of bytes.
  // With 3 stray bytes before two 8-byte records, the first poll skips 3, prints one line and
  // returns the first notice; the second poll finds the next one aligned. An ignored type uses up
  // a poll and returns CAPTURE_FIFO_NONE even though a notice is still waiting.
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<int> polls;  // results until the FIFO is empty
    int syncLines;
  } cases[] = {
      {"three stray bytes, then two notices", {"abc", R, R}, {CAPTURE_FIFO_RELOAD, CAPTURE_FIFO_RELOAD, CAPTURE_FIFO_NONE}, 1},
      {"stray bytes that begin like the magic", {"qeqel", R}, {CAPTURE_FIFO_RELOAD, CAPTURE_FIFO_NONE}, 1},
      {"nine stray bytes, an ignored type, a notice", {"123456789", O, R},
       {CAPTURE_FIFO_NONE, CAPTURE_FIFO_RELOAD, CAPTURE_FIFO_NONE}, 1},
      {"a notice cut short at the end", {R, R.substr(0, 6)}, {CAPTURE_FIFO_RELOAD, CAPTURE_FIFO_DROPPED, CAPTURE_FIFO_NONE}, 1},
      {"stray bytes only", {std::string(20, 'x')}, {CAPTURE_FIFO_DROPPED, CAPTURE_FIFO_NONE}, 1},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    for (const std::string& w : c.writes) ASSERT_EQ(::write(p[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
    testing::internal::CaptureStdout();
    std::vector<int> got;
    for (size_t i = 0; i < c.polls.size(); i++) got.push_back(capture_fifo_poll(p[0]));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.polls) << c.what;
    EXPECT_EQ(count(out, "capture:fifomsg sync error,just drop"), c.syncLines) << c.what << "\n" << out;
    close(p[0]);
    close(p[1]);
  }
}

// On a simulated board: the pieces that talk to the receiver and the files.
class CaptureBoardTest : public SimRootTest {
 protected:
  // The table of standards is process-wide, so it is copied here and put back in TearDown; a test
  // that changes an entry then leaves no trace for the next one.
  void SetUp() override {
    SimRootTest::SetUp();
    memcpy(saved_, stds, sizeof saved_);
  }
  void TearDown() override {
    if (h_) Capture_delete(h_);
    if (tab_) BufTab_delete(tab_);
    memcpy(stds, saved_, sizeof saved_);
    SimRootTest::TearDown();
  }
  // Opens a device on five buffers of one and a half bytes per pixel and keeps both handles for
  // TearDown. A second call overwrites them, so the first pair must be deleted and set to null
  // before it.
  Capture_Handle device(VideoStd_Type s, int w, int h) {
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, w, h, w};
    tab_ = BufTab_create(5, w * h * 3 / 2, &a.bAttrs);
    Capture_Attrs c = Capture_Attrs_DM365_DEFAULT;
    c.videoStd = s;
    h_ = Capture_create(tab_, &c);
    return h_;
  }
  void write_bytes(const std::string& rel, const void* data, size_t n) {
    write(rel, std::string(static_cast<const char*>(data), n));
  }
  uint64_t saved_[VideoStd_COUNT];
  BufTab_Handle tab_ = nullptr;
  Capture_Handle h_ = nullptr;
};

TEST_F(CaptureBoardTest, CustomTimingFromTheFileOrTheDefault) {
  set_board(1);
  Capture_setasHDMI(1);
  adv7441_params p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_customstd(), -1);  // no file: the default 1024x768 timing
  ASSERT_TRUE(sim_customstd_load(&p));
  EXPECT_EQ(p.format.width, 1024u);
  EXPECT_EQ(p.format.height, 768u);

  write("/mnt/apps/configFile/customstd.cfg", std::string(20, '\0'));
  EXPECT_EQ(set_customstd(), -1);  // short
  // The file holds this struct as raw bytes, 36 of them, so its layout is the file format. The 20
  // zero bytes written above are refused for their length alone.
  capture_customer_param c{1280, 1024, 60, 108000000, 1688, 1066, 0, 0, 1, 0, 0, 0, 0};
  write_bytes("/mnt/apps/configFile/customstd.cfg", &c, sizeof c);
  EXPECT_EQ(set_customstd(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sim_customstd_load(&p));
  EXPECT_EQ(p.format.width, 1280u);
  EXPECT_EQ(p.format.height, 1024u);
  EXPECT_NE(err.find("capture: in set_customstd() open customstd.ini error"), std::string::npos);
  EXPECT_NE(err.find("capture: in set_customstd() read cparam error, size=36, read_len=20"), std::string::npos);
  EXPECT_NE(out.find("capture: 1280 1024 60 108000000 1688 1066 0 0,  1 0 0 0 0"), std::string::npos) << out;
  EXPECT_EQ(count(out, "capture: set_customstd() return -1"), 2);
  EXPECT_EQ(count(out, "capture: set_customstd() return 0"), 1);
}

TEST_F(CaptureBoardTest, CaptureWindowFromTheFirstRecordOfTheStandard) {
  scenario("width=1280\nheight=720\n");
  ASSERT_NE(device(VideoStd_720P_60, 1280, 720), nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_capdim(h_), -1) << "no file";
  EXPECT_EQ(set_capdim(nullptr), -1);
  // One 4-byte and four 2-byte fields fill 12 bytes without padding, so the array can be written
  // to the file as it stands. The record for 1080p must be passed over, and of the two for 720p
  // only the earlier one may take effect.
  struct Rec {
    int32_t std;
    int16_t top, left, width, height;
  } recs[] = {{VideoStd_1080P_60, 1, 2, 3, 4}, {VideoStd_720P_60, 21, 30, 1200, 700}, {VideoStd_720P_60, 5, 6, 7, 8}};
  static_assert(sizeof(Rec) == 12, "capture_dim_record");
  write_bytes("/mnt/apps/configFile/capturedim.cfg", recs, sizeof recs);
  EXPECT_EQ(set_capdim(h_), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("<w>set_capdim open capturedim.cfg failed"), std::string::npos);
  EXPECT_NE(err.find("<w>set_capdim params invalid"), std::string::npos);
  EXPECT_NE(out.find("top=21, left=30, width=1200, height=700"), std::string::npos) << out;
  EXPECT_EQ(out.find("top=5,"), std::string::npos);
  capture_video_windows w{};
  ASSERT_EQ(Capture_getVideoWindows(h_, &w), 0);
  EXPECT_EQ(w.left, 30);
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 700);
}

TEST_F(CaptureBoardTest, HdmiReceiverFixesAndTheEdidWrite) {
  set_board(1);
  Capture_setasHDMI(1);
  scenario("family=hdmi\nwidth=1920\nheight=1200\nrefresh=60\n");
  ASSERT_NE(device(static_cast<VideoStd_Type>(85), 1920, 1200), nullptr);
  ASSERT_EQ(Capture_seti2cReg(h_, ADV7441_I2C_ADDR, 0xBA, 0x80), 0);
  CaptureFixArgs a{1, 85, VideoStd_CUSTOM, 0, "HDMI_WUXGA_60", 0, 50};
  testing::internal::CaptureStdout();
  EXPECT_EQ(capture_board_fixes(h_, &a), 1) << "an HDMI kind";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("change[0xba] to 0x83 flag=0 is_hdmi=1"), std::string::npos) << out;
  EXPECT_NE(out.find("capture: hdmi 1920X1200 free run mode set 0x21-0xba-0x21."), std::string::npos);
  std::string log = read("/sim/receiver.log");
  EXPECT_NE(log.find("0x21 0x73 0xd0"), std::string::npos) << log;
  // Both writes go to register 0xBA, so the later one stays in force; swapped, the free run value
  // would be overwritten.
  EXPECT_LT(log.find("0x21 0xba 0x83"), log.find("0x21 0xba 0x21")) << "free run after the blue screen";

  // The 50 Hz red-screen fix: register 6 loses bits 7 and 6 and gains bit 5.
  ASSERT_EQ(Capture_seti2cReg(h_, ADV7441_I2C_ADDR, 0x06, 0xC3), 0);
  CaptureFixArgs b{1, 40, VideoStd_CUSTOM, 0, "HDMI_WXGAIV_50", 2, 50};
  testing::internal::CaptureStdout();
  EXPECT_EQ(capture_board_fixes(h_, &b), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Get Bluesreen Register Success:buf[2]=0xc3, change to 0x23"), std::string::npos) << out;
  EXPECT_NE(out.find("flag=2 is_hdmi=1"), std::string::npos);

  // The 1920x1200 image goes byte by byte into the EDID RAM.
  int gpio = sys_open("/dev/dm365_gpio", O_RDWR);
  ASSERT_GE(gpio, 0);
  EXPECT_EQ(capture_write_edid(h_, gpio, 85), 0);
  sys_close(gpio);
  std::string ram = read("/sim/receiver/i2c-0x37.bin");
  ASSERT_GE(ram.size(), 256u);
  EXPECT_EQ(memcmp(ram.data(), edid_data[EDID_IMAGE_1920X1200].edid, 256), 0);
  std::string g = read("/sim/gpio.log");
  EXPECT_NE(g.find(" 31 1\n"), std::string::npos);
  EXPECT_LT(g.find(" 31 1\n"), g.find(" 31 0\n"));
}

TEST_F(CaptureBoardTest, VgaAndSdiReceiverFixes) {
  scenario("width=1600\nheight=1200\nrefresh=60\n");
  ASSERT_NE(device(static_cast<VideoStd_Type>(20), 1600, 1200), nullptr);
  CaptureFixArgs a{3, 20, VideoStd_CUSTOM, 0, "UXGA", 0, 40};
  testing::internal::CaptureStdout();
  EXPECT_EQ(capture_board_fixes(h_, &a), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("set capture dev register for T410 1600x1200 ripple debug success"),
            std::string::npos);
  std::string log = read("/sim/receiver.log");
  EXPECT_NE(log.find("0x5c 0x04 0x00"), std::string::npos) << log;
  EXPECT_NE(log.find("0x5c 0x0b 0x28"), std::string::npos) << "luminance 40";
  // device() stores into the same members, so the VGA pair is deleted before the SDI device is
  // opened. The handles are set to null so that TearDown does not delete them again if a check
  // ends the test in between.
  Capture_delete(h_);
  h_ = nullptr;
  BufTab_delete(tab_);
  tab_ = nullptr;

  set_board(7);
  Capture_setasSDI(1);
  scenario("family=sdi\nwidth=1280\nheight=720\nrefresh=25\n");
  ASSERT_NE(device(static_cast<VideoStd_Type>(152), 1280, 720), nullptr);
  CaptureFixArgs s{7, 152, VideoStd_CUSTOM, 0, "SDIA_720P_25", 0, 50};
  EXPECT_EQ(capture_board_fixes(h_, &s), 0);
  int v = 0;
  ASSERT_EQ(Capture_getspiReg(h_, 0, &v), 0);
  EXPECT_EQ(v, 0x0080);
  capture_video_windows w{};
  ASSERT_EQ(Capture_getVideoWindows(h_, &w), 0);
  EXPECT_EQ(w.left, 2680);
  // Register 0 still holds 0x0080 from the call before, so reading 0 afterwards shows that the fix
  // writes it for this standard too.
  s.videoStd = 148;
  EXPECT_EQ(capture_board_fixes(h_, &s), 0);
  ASSERT_EQ(Capture_getspiReg(h_, 0, &v), 0);
  EXPECT_EQ(v, 0);
}

// The whole thread, with the test playing the video thread through the
// queues. A run sets the process's quit flag for good, so each such test
// needs a process of its own (ctest runs every test alone); run together,
// the later ones are skipped.
class CaptureThreadRun : public SimRootTest {
 protected:
  void SetUp() override {
    if (gblGetQuit()) GTEST_SKIP() << "the quit flag of an earlier run in this process is set";
    SimRootTest::SetUp();
  }
};

struct ThreadArgs {
  CaptureEnv* env;
  void* ret;
};

// The result is stored in the arguments because join() discards the one from pthread_join. It may
// be read only after the thread has been joined.
void* run_capture(void* arg) {
  auto* a = static_cast<ThreadArgs*>(arg);
  a->ret = captureThrFxn(a->env);
  return nullptr;
}

// The queues and meeting points a run uses, and the thread. On every way out
// of a test (a failed ASSERT too) the thread is stopped and joined before
// anything it uses goes away.
struct CaptureRun {
  Rendezvous_Handle rStd = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  Rendezvous_Handle rInit = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  Rendezvous_Handle rCleanup = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  Pause_Handle pause = Pause_create(&Pause_Attrs_DEFAULT);
  Fifo_Handle toVideo = Fifo_create(&Fifo_Attrs_DEFAULT), fromVideo = Fifo_create(&Fifo_Attrs_DEFAULT);
  // Stands after the handles because members are initialised in the order of their declaration.
  // Standard 18 and a rate of 60000 go in; the thread writes the picture size back here.
  CaptureEnv env{rInit, rStd, rCleanup, pause, toVideo, fromVideo, 18, 0, 0, 0, 0, 2, 1, 60000, 50, "XGA", 0, 3};
  // Points into this same object, so a CaptureRun must not be copied or moved.
  ThreadArgs args{&env, nullptr};
  pthread_t t{};
  bool running = false;

  bool start() { return running = pthread_create(&t, nullptr, run_capture, &args) == 0; }
  // The end the video thread gives it: its queue flushed, the clean-up point met.
  void finish() {
    // The flush comes first because it is what ends the loop. The thread reaches the clean-up
    // point only after that, so meeting first would leave both sides waiting.
    Fifo_flush(fromVideo);
    Rendezvous_meet(rCleanup);
    join();
  }
  void join() {
    pthread_join(t, nullptr);
    running = false;
  }
  ~CaptureRun() {
    if (running) {  // a test left early: end the thread the way shutdown does
      // The flag is raised before anything is woken, so that a read or wait that now fails is
      // taken as shutdown. The thread may be held in a read, at a meeting point, in the pause or
      // on a queue, so all of them are released before the join, which could otherwise hang.
      gblSetQuit();
      if (hCapture) {
        int one = 1;
        Capture_ctl(hCapture, FIONBIO, &one);
      }
      Rendezvous_force(rStd);
      Rendezvous_force(rInit);
      Rendezvous_force(rCleanup);
      Pause_off(pause);
      Fifo_flush(toVideo);
      Fifo_flush(fromVideo);
      join();
    }
    Fifo_delete(toVideo);
    Fifo_delete(fromVideo);
    Pause_delete(pause);
    Rendezvous_delete(rStd);
    Rendezvous_delete(rInit);
    Rendezvous_delete(rCleanup);
  }
};

TEST_F(CaptureThreadRun, StreamsPicturesReloadsTheOverlayAndEndsOnAFlush) {
  scenario("family=vga\nwidth=1024\nheight=768\nrefresh=60\n");
  std::string cfg = root_ + "/mnt/apps/configFile";
  qel_mkdirs(cfg);
  std::filesystem::copy_file(std::string(QEL_TEST_BUILD_DIR) + "/share/unicode.font", cfg + "/unicode.font");
  OSD_Config osd{};
  osd.region[OSD_REGION_TEXT].enable = 1;
  osd.region[OSD_REGION_TEXT].text[0] = 'Q';
  osd.region[OSD_REGION_TEXT].text_len = 1;
  osd.region[OSD_REGION_CLOCK].enable = 1;
  uint8_t image[OSD_CONFIG_SIZE];
  osd_config_encode(osd, image);
  write("/mnt/apps/configFile/osd.config", std::string(reinterpret_cast<char*>(image), sizeof image));
  qel_mkdirs(root_ + "/dev/shm");
  std::string fifoPath = root_ + "/dev/shm/fifo_m2s_capture";
  ASSERT_EQ(mkfifo(fifoPath.c_str(), 0644), 0);
  // Opened for reading and writing because a write-only, non-blocking open fails while no reader
  // has the FIFO open, and the thread is not running yet.
  int fifoW = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoW, 0);

  CaptureRun run;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run.start());
  // The standard and size in env may be read only after this meeting, when the thread has settled
  // them.
  Rendezvous_meet(run.rStd);
  EXPECT_EQ(run.env.videoStd, 18);
  EXPECT_EQ(run.env.imageWidth, 1024);
  EXPECT_EQ(run.env.imageHeight, 768);
  EXPECT_EQ(destval.load(), 16666);
  Rendezvous_meet(run.rInit);
  EXPECT_NE(hCapture, nullptr);

  uint8_t rec[8];
  ASSERT_EQ(fifo_m2s_encode(rec, sizeof rec, FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD, nullptr), 8u);
  // The three notices wait in the FIFO together, and each must still cause a reload of its own,
  // which the counts of 3 below confirm.
  for (int i = 0; i < 3; i++) ASSERT_EQ(::write(fifoW, rec, sizeof rec), 8);

  // Two blank pictures prime the pipeline; then every captured picture in
  // turn, each given back as the next one comes.
  std::vector<long> numbers;
  for (int i = 0; i < 14; i++) {
    Ptr p = nullptr;
    ASSERT_EQ(Fifo_getTimeout(run.toVideo, &p, 5000), Dmai_EOK) << i;
    auto* b = static_cast<Buffer_Handle>(p);
    // The number is read before the buffer goes back, since the thread may refill it from then on.
    // The first blank picture is kept; the thirteen after it are returned at once.
    if (i >= 2) numbers.push_back(sim_picture_frame_number(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(b)), 1024, 1024));
    if (i >= 1) {
      ASSERT_EQ(Fifo_put(run.fromVideo, b), Dmai_EOK);
    }
  }
  // A step of exactly one means that no picture was dropped, repeated or reordered; the first
  // number may be anything.
  for (size_t i = 1; i < numbers.size(); i++) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;

  // The video thread ends and flushes its queue: the capture thread ends too.
  run.finish();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.args.ret, THREAD_SUCCESS);
  EXPECT_EQ(hCapture, nullptr) << "cleared once deleted";
  EXPECT_EQ(forecerun.load(), 2);
  EXPECT_EQ(count(out, "capture:recreate hQelOSD"), 3) << out;
  EXPECT_EQ(count(out, "capture:load osd params for osd success"), 3);
  // This text differs from the one above only by a space after the colon. It is printed once,
  // apart from the three reloads.
  EXPECT_EQ(count(out, "capture: load osd params for osd success"), 1);
  EXPECT_NE(out.find(".............<captrue>final videoStd = 18"), std::string::npos);
  EXPECT_NE(out.find("Before main loop! quit_flag = 0"), std::string::npos);
  EXPECT_NE(out.find("captureThread:cleanup"), std::string::npos);
  // The activity line toggled once a picture.
  std::string g = read("/sim/gpio.log");
  // A line that toggles once a picture rises on every second one, so the twelve captured pictures
  // give about six rises.
  EXPECT_GE(count(g, " 80 1\n"), 5);

  close(fifoW);
}

TEST_F(CaptureThreadRun, AFailedReadAfterTheQuitFlagIsAnOrderlyEnd) {
  scenario("family=vga\nwidth=1024\nheight=768\nrefresh=60\n");
  CaptureRun run;
  ASSERT_TRUE(run.start());
  Rendezvous_meet(run.rStd);
  Rendezvous_meet(run.rInit);
  // Take the two blank pictures and the first captured one; then the input
  // goes away, so that the next read waits.
  Ptr p[3] = {};
  for (Ptr& b : p) ASSERT_EQ(Fifo_getTimeout(run.toVideo, &b, 5000), Dmai_EOK);
  scenario("signal=0\nfree_run=0\nfamily=vga\n");
  auto toggles = [&] { return count(read("/sim/gpio.log"), " 80 "); };
  int before = toggles();
  ASSERT_EQ(Fifo_put(run.fromVideo, p[0]), Dmai_EOK);
  // Once the activity line moved, the thread is on its way into the read.
  for (int i = 0; i < 500 && toggles() == before; i++) usleep(10000);
  ASSERT_GT(toggles(), before);
  // Shutdown as the register service does it: quit, then non-blocking reads.
  gblSetQuit();
  int one = 1;
  ASSERT_EQ(Capture_ctl(hCapture, FIONBIO, &one), 0);
  // No queue is flushed here: the failed read alone has to bring the thread to the clean-up point.
  Rendezvous_meet(run.rCleanup);
  run.join();
  EXPECT_EQ(run.args.ret, THREAD_SUCCESS);
  EXPECT_EQ(hCapture, nullptr);
}

}  // namespace
