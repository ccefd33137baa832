/*
 * Checks how a measured input timing becomes a video standard, how a change between two
 * measurements is reported, and how the frame clock is paced. The table tests call plain functions
 * with numbers, while the board tests write a scenario for the simulated receiver and then run the
 * detection on it. Detection remembers earlier measurements, so within a test the order of
 * scenarios matters and an expected change depends on the steps before it. Outputs start at -7
 * where a test must show whether a call wrote to them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/sim_root.h"
#include "common/mono_clock.h"
#include "encode_vga_h264/input_detect.h"

namespace {
class InputDetect : public SimRootTest {};

// The outer limits themselves belong to no band: 45.0 and 89.0 give 0, while 45.5 and 88.9 give 50
// and 85. The gap at 53 to 53.5 also gives 0, which means no class.
TEST(RefreshClass, FirstBandWinsAndBoundsAreExclusive) {
  struct {
    float f;
    int cls;
  } cases[] = {{45.0f, 0},  {45.5f, 50}, {50.0f, 50}, {53.0f, 0},  {53.5f, 0},  {54.5f, 60}, {65.0f, 60},
               {66.0f, 70}, {73.5f, 70}, {75.5f, 75}, {77.5f, 75}, {78.5f, 85}, {88.9f, 85}, {89.0f, 0},  {0.0f, 0}};
  for (auto& c : cases) EXPECT_EQ(hdmi_refresh_class(c.f), c.cls) << c.f;
}

TEST(GetHdmiStd, NamesForInterlacedAnd50HzFullHd) {
  // A size without a match still succeeds and gives VideoStd_HDMI_AUTO, but a zero width or
  // refresh fails and leaves the output at -7. The 540 lines in the first row are one field of a
  // 1080-line interlaced picture.
  struct {
    int w, h, hz, result, std;
  } cases[] = {
      {1920, 540, 60, 0, VideoStd_HDMI_1080I_60}, {1920, 1080, 50, 0, VideoStd_HDMI_1080P_50},
      {1920, 1080, 60, 0, VideoStd_HDMI1080P},     {1280, 720, 50, 0, VideoStd_HDMI720P},
      {1234, 567, 60, 0, VideoStd_HDMI_AUTO},      {1280, 720, 0, -1, -7},
      {0, 720, 60, -1, -7},
  };
  for (auto& c : cases) {
    int s = -7;
    EXPECT_EQ(gethdmistd(c.w, c.h, c.hz, &s), c.result) << c.w << "x" << c.h;
    EXPECT_EQ(s, c.std) << c.w << "x" << c.h << "@" << c.hz;
  }
  EXPECT_EQ(gethdmistd(1280, 720, 60, nullptr), -1);
}

TEST_F(InputDetect, HdmiMeasurementGivesTheStandardOfTheScenario) {
  set_board(1);
  // A timing can be measured without fitting a standard: 100 Hz returns 1 with standard -1. The 50
  // Hz flag is set for 720p but stays 0 for 1080i and for 1920x1200 at the same refresh.
  struct {
    const char* scenario;
    int result, std, is50;
  } cases[] = {
      {"width=1280\nheight=720\nrefresh=50\n", 1, VideoStd_HDMI720P, 1},
      {"width=1920\nheight=1080\nrefresh=60\n", 1, VideoStd_HDMI1080P, 0},
      {"width=1920\nheight=1080\nrefresh=50\ninterlaced=1\n", 1, VideoStd_HDMI_1080I_50, 0},
      {"width=1920\nheight=1200\nrefresh=50\n", 1, VideoStd_HDMI_WUXGA_60, 0},  // always taken as 60 Hz
      {"width=1024\nheight=768\nrefresh=100\n", 1, -1, 0},                       // no refresh class
      {"width=255\nheight=200\n", 0, -7, -7},                                    // high nibble 0: no signal
      {"signal=0\n", 0, -7, -7},
  };
  for (auto& c : cases) {
    scenario(c.scenario);
    int s = -7, changed = -7, is50 = -7;
    EXPECT_EQ(detect_inputstd(1, VideoStd_HDMI_XGA_60, -1, &s, &changed, &is50), c.result) << c.scenario;
    EXPECT_EQ(s, c.std) << c.scenario;
    EXPECT_EQ(is50, c.is50) << c.scenario;
  }
}

TEST_F(InputDetect, HdmiChangeMemoriesSurviveALoss) {
  set_board(9);
  int changed = -1;
  scenario("width=1280\nheight=720\nrefresh=60\n");
  EXPECT_EQ(detect_inputstd(9, VideoStd_HDMI720P, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 0) << "the first measurement never reports a change";
  scenario("signal=0\n");
  EXPECT_EQ(detect_inputstd(9, VideoStd_HDMI720P, -1, nullptr, &changed, nullptr), 0);
  scenario("width=1280\nheight=720\nrefresh=60\n");
  EXPECT_EQ(detect_inputstd(9, VideoStd_HDMI720P, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 0) << "back with the same timing";
  scenario("width=1280\nheight=720\nrefresh=50\n");
  EXPECT_EQ(detect_inputstd(9, VideoStd_HDMI720P, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 1) << "refresh class changed";
  // Presence only: neither pointer given.
  EXPECT_EQ(detect_inputstd(9, VideoStd_HDMI720P, -1, nullptr, nullptr, nullptr), 1);
}

TEST_F(InputDetect, VgaLineCountChangesByMoreThanThree) {
  set_board(3);
  // 771 and 772 active lines make 809 and 810 lines in all.
  int changed = -1;
  scenario("width=1024\nheight=768\n");
  EXPECT_EQ(detect_inputstd(3, VideoStd_AUTO, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 0);
  scenario("width=1024\nheight=771\n");
  EXPECT_EQ(detect_inputstd(3, VideoStd_NONE, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 0) << "806 -> 809";
  // Going back to 768 lines puts the remembered total at 806 again. From 809 the next step to 810
  // would be a difference of one and would report nothing.
  scenario("width=1024\nheight=768\n");
  EXPECT_EQ(detect_inputstd(3, VideoStd_AUTO, -1, nullptr, &changed, nullptr), 1);
  scenario("width=1024\nheight=772\n");
  EXPECT_EQ(detect_inputstd(3, VideoStd_AUTO, -1, nullptr, &changed, nullptr), 1);
  EXPECT_EQ(changed, 1) << "806 -> 810";
  scenario("signal=0\n");
  EXPECT_EQ(detect_inputstd(3, VideoStd_AUTO, -1, nullptr, &changed, nullptr), 0);
  EXPECT_EQ(detect_inputstd(3, VideoStd_XGA, -1, nullptr, &changed, nullptr), -1) << "fixed standard";
}

TEST_F(InputDetect, CannotMeasure) {
  set_board(1);
  EXPECT_EQ(detect_inputstd(1, VideoStd_AUTO, -1, nullptr, nullptr, nullptr), -1) << "no capture device";
  EXPECT_EQ(detect_inputstd(11, VideoStd_AUTO, -1, nullptr, nullptr, nullptr), -1);
  faults("open /dev/i2c/0 ENODEV\n");
  // The HDMI path reads the receiver over the I2C bus and not through a capture device, so here it
  // is the failed open that ends in -1.
  EXPECT_EQ(detect_inputstd(1, VideoStd_HDMI720P, -1, nullptr, nullptr, nullptr), -1);
  uint8_t v;
  EXPECT_EQ(getI2cRegister(-1, 0x35, 0x07, &v), -1);
  faults("i2c /dev/i2c/0@0x35:0x07 EIO\n");
  // The count is taken before the failing reads to prove that the bus is closed again on the error
  // path. The register helper tells the two failures apart: -1 when the bus cannot be opened, 1
  // when the read itself fails.
  int fds = open_fds();
  EXPECT_EQ(detect_inputstd(1, VideoStd_HDMI720P, -1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(getI2cRegister(-1, 0x35, 0x07, &v), 1);
  EXPECT_EQ(open_fds(), fds);
  // A later register failing counts as 0: the width reads 0x500 = 1280 & 0xF00.
  faults("i2c /dev/i2c/0@0x35:0x08 EIO\n");
  int s = -7, changed = -7;
  EXPECT_EQ(detect_inputstd(1, VideoStd_HDMI720P, -1, &s, &changed, nullptr), 1);
  EXPECT_EQ(changed, 0);
}

TEST_F(InputDetect, DriverQueryOnTheSdiBoard) {
  set_board(7);
  Capture_setasSDI(1);
  scenario("width=1920\nheight=1080\nrefresh=60\n");
  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.dim = {0, 0, 1920, 1088, 1920};
  BufTab_Handle t = BufTab_create(5, 1920 * 1088 * 3 / 2, &a.bAttrs);
  Capture_Attrs ca = Capture_Attrs_DM365_DEFAULT;
  ca.videoStd = VideoStd_SDI_AUTO;
  // detect_inputstd takes no device handle, so the query goes through the global hCapture, which
  // has to be open first.
  hCapture = Capture_create(t, &ca);
  ASSERT_NE(hCapture, nullptr);
  int s = -7, changed = 0;
  scenario("signal=0\n");
  EXPECT_EQ(detect_inputstd(7, VideoStd_SDI_1080P_60, -1, &s, &changed, nullptr), 0);
  EXPECT_EQ(s, -7);
  scenario("width=1920\nheight=1080\nrefresh=60\n");
  EXPECT_EQ(detect_inputstd(7, VideoStd_SDI_1080P_60, -1, &s, &changed, nullptr), 1);
  EXPECT_EQ(s, VideoStd_SDI_1080P_60);
  EXPECT_EQ(changed, 0) << "no earlier query: the lost signal left the memory unset";
  scenario("width=1280\nheight=720\nrefresh=50\n");
  EXPECT_EQ(detect_inputstd(7, VideoStd_SDI_1080P_60, -1, &s, &changed, nullptr), 1);
  EXPECT_EQ(s, VideoStd_SDI_720P_50);
  EXPECT_EQ(changed, 1);
  Capture_delete(hCapture);
  hCapture = nullptr;
  BufTab_delete(t);
}

int64_t rec_us(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }
timeval at(int64_t us) { return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

TEST(CaptureSync, RestartsTheFrameClockOnlyOutsideItsWindow) {
  // Behind by less than half a second: no sleep, the record just moves on.
  int64_t now = qel_mono_us();
  timeval r = at(now - 400000);
  capture_sync(&r, 40000);
  EXPECT_EQ(rec_us(r), now - 400000 + 40000);
  // Further behind, or more than a second ahead: from now again.
  for (int64_t off : {-600000LL, 1000100LL, 5000000LL}) {
    now = qel_mono_us();
    r = at(now + off);
    capture_sync(&r, 40000);
    // The function reads the clock somewhere between these two samples, so the new record must lie
    // between them, each moved on by one period of 40000 us.
    int64_t after = qel_mono_us();
    EXPECT_GE(rec_us(r), now + 40000) << off;
    EXPECT_LE(rec_us(r), after + 40000) << off;
  }
  // Only the low 32 bits of the period count; 0 paces at a default period.
  now = qel_mono_us();
  r = at(now - 400000);
  capture_sync(&r, (1LL << 32) + 20000);
  EXPECT_EQ(rec_us(r), now - 400000 + 20000);
  r = at(now - 400000);
  capture_sync(&r, 0);
  EXPECT_EQ(rec_us(r), now - 400000 + 40000);
  // A zero record starts at now and carries the microseconds into seconds.
  r = {0, 0};
  now = qel_mono_us();
  // Adding 999999 crosses into the next second unless the microseconds of now are 0, so the carry
  // is exercised in nearly every run.
  capture_sync(&r, 999999);
  EXPECT_LT(r.tv_usec, 1000000);
  EXPECT_GE(rec_us(r), now + 999999);
}
}  // namespace
