// The simulated capture driver's answers that do not depend on a picture:
// which requests it knows, which take a record, and the record each fills.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "board/sim_root.h"
#include "platform/board/capture_if.h"
#include "platform/sys/sys_dev.h"

namespace {

class SimVideo0Requests : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    fd_ = sys_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    sys_close(fd_);
    SimRootTest::TearDown();
  }
  // The error number of a request, 0 when it succeeded.
  int error_of(unsigned long request, void* arg) {
    errno = 0;
    return sys_ioctl(fd_, request, arg) == 0 ? 0 : errno;
  }
  int fd_ = -1;
};

TEST_F(SimVideo0Requests, KnownUnknownAndMissingRecords) {
  // Every request the driver knows refuses a missing record, but STREAMON
  // and STREAMOFF, which take none (STREAMON fails here for want of buffers).
  const unsigned long with_record[] = {
      VIDIOC_QUERYCAP, VIDIOC_CROPCAP,  VIDIOC_G_FMT,      VIDIOC_S_FMT,       VIDIOC_TRY_FMT,  VIDIOC_S_CROP,
      VIDIOC_ENUMINPUT, VIDIOC_S_INPUT, VIDIOC_G_INPUT,    VIDIOC_ENUMSTD,     VIDIOC_QUERYSTD, VIDIOC_S_STD,
      VIDIOC_G_STD,    VIDIOC_S_PARM,   VIDIOC_G_PARM,     VIDIOC_REQBUFS,     VIDIOC_QUERYBUF, VIDIOC_QBUF,
      VIDIOC_DQBUF,    CAP_FIONBIO,     VIDIOC_G_REG,      VIDIOC_S_REG,       VIDIOC_G_I2CREG, VIDIOC_S_I2CREG,
      VIDIOC_G_CAPWIN, VIDIOC_S_CAPWIN, VIDIOC_G_CUSTOMSTD, VIDIOC_S_CUSTOMSTD, VIDIOC_S_LUM};
  for (unsigned long r : with_record) EXPECT_EQ(error_of(r, nullptr), EFAULT) << std::hex << r;
  EXPECT_EQ(error_of(VIDIOC_STREAMOFF, nullptr), 0);
  EXPECT_EQ(error_of(VIDIOC_STREAMON, nullptr), EINVAL);
  // A request it does not know: no such request, unless the record is missing.
  int word = 0;
  EXPECT_EQ(error_of(0xC0045699, &word), ENOTTY);
  EXPECT_EQ(error_of(0xC0045699, nullptr), EFAULT);
}

TEST_F(SimVideo0Requests, RecordsFilledAndChecked) {
  v4l2_capability cap;
  ASSERT_EQ(error_of(VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), "vpfe-capture");
  EXPECT_EQ(cap.capabilities, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);

  v4l2_input in{};
  in.index = 2;
  ASSERT_EQ(error_of(VIDIOC_ENUMINPUT, &in), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(in.name), "COMPONENT");
  in.index = 5;
  EXPECT_EQ(error_of(VIDIOC_ENUMINPUT, &in), EINVAL);
  uint32_t idx = 4;
  ASSERT_EQ(error_of(VIDIOC_S_INPUT, &idx), 0);
  idx = 0;
  ASSERT_EQ(error_of(VIDIOC_G_INPUT, &idx), 0);
  EXPECT_EQ(idx, 4u);
  idx = 5;
  EXPECT_EQ(error_of(VIDIOC_S_INPUT, &idx), EINVAL);

  v4l2_std_id std = 0;
  EXPECT_EQ(error_of(VIDIOC_S_STD, &std), EINVAL);
  std = 0x2000000000000000ULL;
  ASSERT_EQ(error_of(VIDIOC_S_STD, &std), 0);
  std = 0;
  ASSERT_EQ(error_of(VIDIOC_G_STD, &std), 0);
  EXPECT_EQ(std, 0x2000000000000000ULL);

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {1, 30};
  ASSERT_EQ(error_of(VIDIOC_S_PARM, &parm), 0);
  memset(&parm.parm, 0, sizeof parm.parm);
  ASSERT_EQ(error_of(VIDIOC_G_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u);
  parm.type = 2;
  EXPECT_EQ(error_of(VIDIOC_G_PARM, &parm), EINVAL);

  int lum = 101;
  EXPECT_EQ(error_of(VIDIOC_S_LUM, &lum), EINVAL);
  lum = 50;
  EXPECT_EQ(error_of(VIDIOC_S_LUM, &lum), 0);

  capture_window_rec w{};
  w.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  w.left = -1;
  EXPECT_EQ(error_of(VIDIOC_S_CAPWIN, &w), EINVAL);
  w = {V4L2_BUF_TYPE_VIDEO_CAPTURE, 10, 20, 640, 480};
  ASSERT_EQ(error_of(VIDIOC_S_CAPWIN, &w), 0);
  capture_window_rec back{};
  ASSERT_EQ(error_of(VIDIOC_G_CAPWIN, &back), 0);
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 480);

  adv7441_params p{};
  ASSERT_EQ(error_of(VIDIOC_G_CUSTOMSTD, &p), 0);
  EXPECT_EQ(p.std, static_cast<uint64_t>(ADV7441_NONSTD_VGA_CUSTOMER));
  p.std = 1;
  EXPECT_EQ(error_of(VIDIOC_S_CUSTOMSTD, &p), EINVAL);
}

}  // namespace
