// The register service's requests against the simulated capture device,
// and the two files it keeps (capturedim.cfg, customstd.cfg).
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "board/sim_root.h"
#include "common/atomic_file.h"
#include "common/msghead.h"
#include "encode_vga_h264/dmai/capture.h"
#include "encode_vga_h264/dynamic_thread.h"
#include "platform/board/sim_receiver.h"

namespace {

// Gives each test a simulated root, a connected socket pair and, on request, a capture device.
// Requests go straight into dynamic_handle without a service thread, so their effects can be
// checked as soon as handle returns. Effects are read from the simulator and the saved files, not
// just from replies.
class RegsvcTest : public SimRootTest {
 protected:
  // The table stds outlives a test and is copied here so that TearDown can put it back; a timing
  // set in one test would otherwise leak into the next. The configuration directory is created
  // because the handler's files are saved there.
  void SetUp() override {
    SimRootTest::SetUp();
    memcpy(saved_, stds, sizeof saved_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    qel_mkdirs(root_ + "/mnt/apps/configFile");
  }
  // Runs against the order of creation: the capture device goes before the buffers it was created
  // with, and the base class comes last. Tests that open no device leave both handles null.
  void TearDown() override {
    if (h_) Capture_delete(h_);
    if (tab_) BufTab_delete(tab_);
    close(sv_[0]);
    close(sv_[1]);
    memcpy(stds, saved_, sizeof saved_);
    SimRootTest::TearDown();
  }
  // The capture device of a board, streaming 1280x720 as the capture thread
  // would leave it.
  Capture_Handle open_device(int board) {
    // Call this at most once in a test: a second call would overwrite h_ and tab_, and TearDown
    // could no longer free the first pair. The board number is kept because handle passes it on
    // with each request.
    set_board(board);
    board_ = board;
    VideoStd_Type s = VideoStd_720P_60;
    if (board == 1) {
      Capture_setasHDMI(1);
      scenario("family=hdmi\nwidth=1280\nheight=720\n");
    } else if (board == 7) {
      Capture_setasSDI(1);
      scenario("family=sdi\nwidth=1280\nheight=720\n");
      s = VideoStd_SDI_720P_60;
    } else {
      scenario("width=1280\nheight=720\n");
    }
    // Five buffers of 1280 * 720 * 3 / 2 = 1382400 bytes: a full luma plane plus half as much
    // interleaved chroma, with a line length of 1280 bytes.
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, 1280, 720, 1280};
    tab_ = BufTab_create(5, 1280 * 720 * 3 / 2, &a.bAttrs);
    Capture_Attrs ca = Capture_Attrs_DM365_DEFAULT;
    ca.videoStd = s;
    h_ = Capture_create(tab_, &ca);
    return h_;
  }
  // Handles one request as the service does and returns the reply bytes
  // (empty: none).
  std::vector<uint8_t> handle(const std::vector<uint8_t>& req, int* result = nullptr) {
    // The handler writes to sv_[0] and the test reads at sv_[1]. It has finished when the read
    // starts, so MSG_DONTWAIT is enough, and a request without a reply yields an empty vector
    // instead of blocking. The 2048 bytes leave room for the largest reply expected here, 528
    // bytes.
    int r = dynamic_handle(sv_[0], req.data(), static_cast<int>(req.size()), board_, h_);
    if (result) *result = r;
    std::vector<uint8_t> rep(2048);
    ssize_t n = recv(sv_[1], rep.data(), rep.size(), MSG_DONTWAIT);
    rep.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return rep;
  }
  // Puts the four header bytes in front of the body. A request without a body passes nullptr and
  // 0, and the copy is then skipped.
  static std::vector<uint8_t> request(uint8_t code, const void* body, size_t n) {
    msghead h = msghead_make(code);
    std::vector<uint8_t> r(sizeof h + n);
    memcpy(r.data(), &h, sizeof h);
    if (n) memcpy(r.data() + sizeof h, body, n);
    return r;
  }
  // Takes the 7-bit chip address and stores it shifted left by one, so 0x21 becomes 0x42. The
  // count follows the list given; tests that need a count that doesn't match the table overwrite
  // it afterwards.
  static capture_reg_param regs(int chip, std::vector<std::pair<int, int>> rv) {
    capture_reg_param p;
    memset(&p, 0, sizeof p);
    p.len = sizeof p;
    p.addr = static_cast<int16_t>(chip << 1);
    p.count = static_cast<int16_t>(rv.size());
    for (size_t i = 0; i < rv.size() && i < 256; i++) {
      p.reg[i] = static_cast<uint8_t>(rv[i].first);
      p.val[i] = static_cast<uint8_t>(rv[i].second);
    }
    return p;
  }
  // Expects 4 header bytes and a 524-byte record. For any other size it returns a zeroed record,
  // so the copy can't read past the reply. The checks are EXPECT because gtest's ASSERT macros
  // can't be used in a function that returns a value.
  static capture_reg_param reply_regs(const std::vector<uint8_t>& rep, uint8_t code) {
    capture_reg_param p;
    memset(&p, 0, sizeof p);
    EXPECT_EQ(rep.size(), 528u);
    if (rep.size() != 528) return p;
    EXPECT_EQ(memcmp(rep.data(), "qel", 3), 0);
    EXPECT_EQ(rep[3], code);
    memcpy(&p, rep.data() + 4, sizeof p);
    return p;
  }
  // Asks the simulated receiver directly, so a set request can be verified without relying on the
  // get request.
  int rx(int chip, int reg) {
    uint8_t v = 0;
    EXPECT_EQ(sim_rx_read("test", chip, reg, &v), 0);
    return v;
  }
  // Counts occurrences of the text, so a shortened needle covers several registers: "0x1" at its
  // end matches 0x10, 0x11 and 0x12.
  int log_lines(const std::string& needle) {
    std::string log = read("/sim/receiver.log");
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) n++;
    return n;
  }
  // Reads the saved file as an array of records. An empty text gives no records, and a size that
  // isn't a multiple of the record fails the test.
  std::vector<capture_dim_record> dims() {
    std::string s = read("/mnt/apps/configFile/capturedim.cfg");
    std::vector<capture_dim_record> v(s.size() / sizeof(capture_dim_record));
    if (!v.empty()) memcpy(v.data(), s.data(), v.size() * sizeof(capture_dim_record));
    EXPECT_EQ(s.size() % sizeof(capture_dim_record), 0u);
    return v;
  }
  bool exists(const std::string& rel) { return access((root_ + rel).c_str(), F_OK) == 0; }

  uint64_t saved_[VideoStd_COUNT];
  int sv_[2] = {-1, -1};
  // The board number that requests carry in tests that don't call open_device.
  int board_ = 3;
  BufTab_Handle tab_ = nullptr;
  Capture_Handle h_ = nullptr;
};

TEST_F(RegsvcTest, I2cWritesLandInTheReceiverAndReadsReturnThem) {
  ASSERT_NE(open_device(1), nullptr);
  capture_reg_param p = regs(0x21, {{0x10, 0xA5}, {0x11, 0x5A}, {0x12, 0x01}});
  EXPECT_TRUE(handle(request(QEL_RQ_SETI2CREG, &p, sizeof p)).empty()) << "a set has no reply";
  EXPECT_EQ(rx(0x21, 0x10), 0xA5);
  EXPECT_EQ(rx(0x21, 0x11), 0x5A);
  EXPECT_EQ(rx(0x21, 0x12), 0x01);
  EXPECT_EQ(log_lines("video0 0x21 0x1"), 3);

  // Asks for the registers in another order than they were written, so the values must follow the
  // request's list and not the chip's order.
  capture_reg_param g = regs(0x21, {{0x12, 0}, {0x10, 0}});
  capture_reg_param r = reply_regs(handle(request(QEL_RQ_GETI2CREG, &g, sizeof g)), QEL_RS_GETI2CREG);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.val[0], 0x01);
  EXPECT_EQ(r.val[1], 0xA5);
  EXPECT_EQ(r.reg[0], 0x12) << "the record comes back as sent";

  // A count beyond the table reads the whole chip, registers 0..255.
  g = regs(0x21, {});
  // Set by hand, since regs counted an empty list. The register numbers in the reply then have to
  // come from the handler.
  g.count = 300;
  r = reply_regs(handle(request(QEL_RQ_GETI2CREG, &g, sizeof g)), QEL_RS_GETI2CREG);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 256);
  for (int i = 0; i < 256; i++) ASSERT_EQ(r.reg[i], i);
  EXPECT_EQ(r.val[0x11], 0x5A);
}

TEST_F(RegsvcTest, MalformedRegisterRequestsChangeNothing) {
  ASSERT_NE(open_device(1), nullptr);
  capture_reg_param p = regs(0x21, {{0x20, 0x77}});
  std::vector<uint8_t> good = request(QEL_RQ_SETI2CREG, &p, sizeof p);
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
  };
  std::vector<Case> cases;
  // The length must match exactly: one byte less and one byte more than the 528 of a whole request
  // are both refused.
  std::vector<uint8_t> shortReq(good.begin(), good.end() - 1), longReq = good;
  longReq.push_back(0);
  cases.push_back({"527 bytes", shortReq});
  cases.push_back({"529 bytes", longReq});
  capture_reg_param q = p;
  // The record states its own size, and a wrong one is refused even though the request has the
  // right number of bytes.
  q.len = 520;
  cases.push_back({"len 520", request(QEL_RQ_SETI2CREG, &q, sizeof q)});
  q = p;
  q.addr = 0x01;  // 7-bit address 0
  cases.push_back({"address 0", request(QEL_RQ_SETI2CREG, &q, sizeof q)});
  q = p;
  q.count = -5;
  cases.push_back({"negative count", request(QEL_RQ_SETI2CREG, &q, sizeof q)});
  for (const Case& c : cases) {
    std::vector<uint8_t> rep = handle(c.req);
    EXPECT_TRUE(rep.empty()) << c.what;
    // The register still reads 0, and the log shows that no write to it was tried either.
    EXPECT_EQ(rx(0x21, 0x20), 0) << c.what;
    EXPECT_EQ(log_lines("video0 0x21 0x20"), 0) << c.what;
  }
  // The same request, whole, is taken; 0x42 addresses 0x21.
  EXPECT_EQ(p.addr, 0x42);
  // Sent last, so that the refusals above can't be blamed on a chip or register that takes no
  // writes.
  handle(good);
  EXPECT_EQ(rx(0x21, 0x20), 0x77);
}

TEST_F(RegsvcTest, CountsAreClampedToTheRegisterTables) {
  ASSERT_NE(open_device(1), nullptr);
  // 256 entries of one register: a count of 1000 writes exactly 256 times.
  std::vector<std::pair<int, int>> rv(256, {0x30, 0x11});
  // All entries name the same register with the same value, so the log holds one identical text
  // for each write and counting it gives the number of writes.
  capture_reg_param p = regs(0x21, rv);
  p.count = 1000;
  handle(request(QEL_RQ_SETI2CREG, &p, sizeof p));
  EXPECT_EQ(log_lines("video0 0x21 0x30 0x11"), 256);
}

TEST_F(RegsvcTest, SpiRegistersOnTheSdiBoard) {
  ASSERT_NE(open_device(7), nullptr);
  // SPI registers and values are 16 bits wide and share the record with the 8-bit I2C tables, so
  // it holds 128 of them, not 256. They go in through the spi_set helpers, and the count is set by
  // hand because regs got an empty list.
  capture_reg_param p = regs(0, {});
  spi_set_reg(&p, 0, 0x0100);
  spi_set_val(&p, 0, 0xBEEF);
  spi_set_reg(&p, 1, 0x0101);
  spi_set_val(&p, 1, 0x1234);
  p.count = 2;
  EXPECT_TRUE(handle(request(QEL_RQ_SETSPIREG, &p, sizeof p)).empty());
  uint16_t v = 0;
  EXPECT_EQ(sim_spi_read(0x0100, &v), 0);
  EXPECT_EQ(v, 0xBEEF);

  // 200 registers asked: the first 128 of the record are read.
  capture_reg_param g = regs(0, {});
  // Even entries name 0x0100 and odd ones 0x0101, so entry 127, the last one read, must return
  // 0x1234.
  for (int i = 0; i < 128; i++) spi_set_reg(&g, i, static_cast<uint16_t>(0x0100 + (i & 1)));
  g.count = 200;
  capture_reg_param r = reply_regs(handle(request(QEL_RQ_GETSPIREG, &g, sizeof g)), QEL_RS_GETSPIREG);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 128);
  EXPECT_EQ(spi_val(&r, 0), 0xBEEF);
  EXPECT_EQ(spi_val(&r, 127), 0x1234);

  // There is no I2C route on this board: the get fails at once, with a reply.
  capture_reg_param gi = regs(0x21, {{0x10, 0}});
  // The failure is carried in status 0 of a full-size reply, so a peer waiting for an answer still
  // gets one.
  r = reply_regs(handle(request(QEL_RQ_GETI2CREG, &gi, sizeof gi)), QEL_RS_GETI2CREG);
  EXPECT_EQ(r.status, 0);
}

TEST_F(RegsvcTest, VgaBoardUsesTheDirectRegisters) {
  ASSERT_NE(open_device(3), nullptr);
  capture_reg_param p = regs(0x5C, {{0x40, 0x99}});
  handle(request(QEL_RQ_SETI2CREG, &p, sizeof p));
  EXPECT_EQ(rx(0x5C, 0x40), 0x99);
  // The record of the set serves for the get too, as it already holds the address, the count and
  // the register.
  capture_reg_param r = reply_regs(handle(request(QEL_RQ_GETI2CREG, &p, sizeof p)), QEL_RS_GETI2CREG);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.val[0], 0x99);
}

TEST_F(RegsvcTest, WindowIsAppliedSavedAndReadBack) {
  ASSERT_NE(open_device(3), nullptr);
  // The order is top, left, width, height. The file and the reply keep the numbers of the request;
  // the shift by one applies to the driver alone.
  capture_video_windows w = {10, 20, 1000, 700};
  EXPECT_TRUE(handle(request(QEL_RQ_SETVIDEODIM, &w, sizeof w)).empty());
  capture_window_rec drv = sim_capwin_load();
  EXPECT_EQ(drv.top, 9) << "the driver is given top - 1";
  EXPECT_EQ(drv.left, 20);
  std::vector<capture_dim_record> d = dims();
  ASSERT_EQ(d.size(), 1u);
  // The window is filed under the standard the device is running.
  EXPECT_EQ(d[0].videoStd, Capture_getVideoStd(h_));
  EXPECT_EQ(d[0].top, 10);
  EXPECT_EQ(d[0].height, 700);

  std::vector<uint8_t> rep = handle(request(QEL_RQ_GETVIDEODIM, nullptr, 0));
  ASSERT_EQ(rep.size(), 20u);
  EXPECT_EQ(rep[3], QEL_RS_GETVIDEODIM);
  capture_video_windows got;
  memcpy(&got, rep.data() + 4, sizeof got);
  EXPECT_EQ(got.left, 20);
  EXPECT_EQ(got.width, 1000);

  // Too short: nothing applied, nothing saved.
  capture_video_windows w2 = {30, 30, 640, 480};
  std::vector<uint8_t> req = request(QEL_RQ_SETVIDEODIM, &w2, sizeof w2);
  // Cuts one byte off the body, which must leave both the driver and the file at the first window.
  req.pop_back();
  handle(req);
  EXPECT_EQ(sim_capwin_load().left, 20);
  EXPECT_EQ(dims()[0].top, 10);

  // top/left -1 removes the saved window and leaves the driver's.
  capture_video_windows off = {-1, -1, 800, 600};
  handle(request(QEL_RQ_SETVIDEODIM, &off, sizeof off));
  EXPECT_EQ(sim_capwin_load().left, 20);
  EXPECT_TRUE(dims().empty());
}

TEST_F(RegsvcTest, WithoutACaptureDeviceOnlyTheCustomTimingIsServed) {
  capture_reg_param g = regs(0x21, {{0x10, 0}});
  capture_video_windows w = {1, 2, 3, 4};
  // With h_ still null each of these has to come back without a reply and without ending the
  // service. SETVIDEODIM is among them because it also writes a file, which must not appear.
  for (const auto& req : {request(QEL_RQ_GETI2CREG, &g, sizeof g), request(QEL_RQ_GETSPIREG, &g, sizeof g),
                          request(QEL_RQ_GETVIDEODIM, nullptr, 0), request(QEL_RQ_GETCUSTOMSTD, nullptr, 0),
                          request(QEL_RQ_SETVIDEODIM, &w, sizeof w), request(0x77, nullptr, 0)}) {
    int r = -1;
    EXPECT_TRUE(handle(req, &r).empty()) << int(req[3]);
    EXPECT_EQ(r, DYNAMIC_GO_ON);
  }
  EXPECT_FALSE(exists("/mnt/apps/configFile/capturedim.cfg"));

  capture_customer_param c;
  memset(&c, 0, sizeof c);
  c.width = 1280;
  c.height = 1024;
  c.framerate = 60;
  c.pixelClock = 108000000;
  c.fieldlength = 0xABCD;
  std::vector<uint8_t> req = request(QEL_RQ_SETCUSTOMSTD, &c, sizeof c);
  int r = -1;
  // One byte short of 4 + 36. The result is DYNAMIC_GO_ON, and the file is not created.
  handle(std::vector<uint8_t>(req.begin(), req.end() - 1), &r);
  EXPECT_EQ(r, DYNAMIC_GO_ON) << "39 bytes are too short";
  EXPECT_FALSE(exists("/mnt/apps/configFile/customstd.cfg"));
  handle(req, &r);
  // A timing that was taken ends the service loop, unlike the refused ones, which return
  // DYNAMIC_GO_ON.
  EXPECT_EQ(r, DYNAMIC_END);
  std::string saved = read("/mnt/apps/configFile/customstd.cfg");
  ASSERT_EQ(saved.size(), 36u);
  EXPECT_EQ(memcmp(saved.data(), &c, 36), 0);
  // The sweep returns the number of temporaries it removed, so 0 means the save cleaned up after
  // itself.
  EXPECT_EQ(atomic_file_sweep(qel_path("/mnt/apps/configFile")), 0) << "a temporary was left";
}

TEST_F(RegsvcTest, TimingsTheCaptureSideRefusesAreNotSaved) {
  capture_customer_param good;
  memset(&good, 0, sizeof good);
  good.width = 1280;
  good.height = 1024;
  good.framerate = 60;
  struct Case {
    const char* what;
    capture_customer_param c;
  } cases[] = {
      {"width 0", [&] { auto c = good; c.width = 0; return c; }()},
      {"height 1201", [&] { auto c = good; c.height = 1201; return c; }()},
      {"frame rate -1", [&] { auto c = good; c.framerate = -1; return c; }()},
      {"frame rate past 16 bits", [&] { auto c = good; c.framerate = 32768; return c; }()},
  };
  for (const Case& c : cases) {
    int r = -1;
    EXPECT_TRUE(handle(request(QEL_RQ_SETCUSTOMSTD, &c.c, sizeof c.c), &r).empty()) << c.what;
    EXPECT_EQ(r, DYNAMIC_GO_ON) << c.what << ": the encoder goes on";
    EXPECT_FALSE(exists("/mnt/apps/configFile/customstd.cfg")) << c.what;
  }
}

TEST_F(RegsvcTest, WindowsBeyondTheFilesSixteenBitFieldsAreRefused) {
  ASSERT_NE(open_device(3), nullptr);
  capture_video_windows w = {10, 20, 1000, 700};
  // Stores a valid window first; the refusals below are checked against it, in the driver and in
  // the file.
  handle(request(QEL_RQ_SETVIDEODIM, &w, sizeof w));
  // Each window has one value outside -32768 to 32767. Cut to 16 bits they would turn into other
  // numbers, 65536 into 0 and 70000 into 4464, and the file would then hold a window nobody asked
  // for.
  const capture_video_windows bad[] = {
      {10, 20, 65536, 700}, {10, 20, 1000, 32768}, {-32769, 20, 1000, 700}, {10, 70000, 1000, 700}};
  for (const capture_video_windows& b : bad) {
    handle(request(QEL_RQ_SETVIDEODIM, &b, sizeof b));
    EXPECT_EQ(sim_capwin_load().left, 20) << b.left << " " << b.width << ": not applied";
    std::vector<capture_dim_record> d = dims();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].width, 1000) << "not saved";
    EXPECT_EQ(d[0].height, 700);
  }
}

TEST_F(RegsvcTest, CustomTimingIsReadFromTheDriver) {
  ASSERT_NE(open_device(3), nullptr);
  capture_customer_param c;
  memset(&c, 0, sizeof c);
  c.width = 1280;
  c.height = 1024;
  c.framerate = 60;
  c.pixelClock = 108000000;
  c.lineClock = 1688;
  c.lineCounter = 1066;
  // The timing is set on the device itself and not through a request, so this test covers just the
  // read path. The type is left at 0 here, and the 55 in the reply is filled in on the way.
  ASSERT_EQ(Capture_setCustomerVideoStd(h_, &c), 0);
  std::vector<uint8_t> rep = handle(request(QEL_RQ_GETCUSTOMSTD, nullptr, 0));
  ASSERT_EQ(rep.size(), 40u);
  EXPECT_EQ(rep[3], QEL_RS_GETCUSTOMSTD);
  capture_customer_param got;
  memcpy(&got, rep.data() + 4, sizeof got);
  EXPECT_EQ(got.width, 1280u);
  EXPECT_EQ(got.lineCounter, 1066);
  EXPECT_EQ(got.type, 55) << "the driver's own number for a VGA custom timing";
}

TEST_F(RegsvcTest, CapturedimKeepsOneRecordPerStandard) {
  capture_video_windows a = {1, 2, 640, 480}, b = {5, 6, 800, 600}, a2 = {7, 8, 1024, 768};
  // A single -1, here in top, is enough to mean "no window"; left is valid.
  capture_video_windows partial = {-1, 4, 640, 480};
  // Without the file a window with a -1 saves nothing.
  EXPECT_EQ(save_capdim(18, &partial), 0);
  EXPECT_FALSE(exists("/mnt/apps/configFile/capturedim.cfg"));
  EXPECT_EQ(save_capdim(18, &a), 0);
  EXPECT_EQ(save_capdim(25, &b), 0);
  EXPECT_EQ(save_capdim(18, &a2), 0);
  std::vector<capture_dim_record> d = dims();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].videoStd, 18);
  EXPECT_EQ(d[0].top, 7) << "replaced in place";
  EXPECT_EQ(d[0].width, 1024);
  EXPECT_EQ(d[1].videoStd, 25);
  // Now that the file exists, the same call removes the record of standard 18, and the one for 25
  // moves up to the front.
  EXPECT_EQ(save_capdim(18, &partial), 0);
  d = dims();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].videoStd, 25);
}

TEST_F(RegsvcTest, AFullCapturedimWithoutTheStandardIsLeftAlone) {
  std::vector<capture_dim_record> full(CAPDIM_MAX_RECORDS);
  // Record i belongs to standard i, except that 200 takes the place of 18. The file is therefore
  // full, lacks 18, and has 25 at index 25.
  for (int i = 0; i < CAPDIM_MAX_RECORDS; i++) full[i] = {i == 18 ? 200 : i, 1, 1, 640, 480};
  std::string bytes(reinterpret_cast<const char*>(full.data()), full.size() * sizeof(capture_dim_record));
  write("/mnt/apps/configFile/capturedim.cfg", bytes);
  capture_video_windows w = {3, 3, 800, 600};
  // There is no room to add a record, so the call reports -1 and the file has to stay the same
  // byte for byte.
  EXPECT_EQ(save_capdim(18, &w), -1);
  EXPECT_EQ(read("/mnt/apps/configFile/capturedim.cfg"), bytes);
  // A standard it holds is still updated.
  EXPECT_EQ(save_capdim(25, &w), 0);
  // Replacing a record needs no extra room, so a full file accepts it and keeps its length.
  EXPECT_EQ(dims()[25].width, 800);
  EXPECT_EQ(dims().size(), full.size());
}

TEST_F(RegsvcTest, CustomstdLoadTakesOnlyAWholeRunnableRecord) {
  capture_customer_param good;
  memset(&good, 0, sizeof good);
  good.width = 1280;
  good.height = 1024;
  good.framerate = 60;
  struct Case {
    const char* what;
    capture_customer_param c;
    size_t bytes;
    int result;
  } cases[] = {
      {"whole", good, 36, 0},
      {"short file", good, 35, -1},
      {"width 0", [&] { auto c = good; c.width = 0; return c; }(), 36, -1},
      {"width 1921", [&] { auto c = good; c.width = 1921; return c; }(), 36, -1},
      {"height 1201", [&] { auto c = good; c.height = 1201; return c; }(), 36, -1},
      {"frame rate 0", [&] { auto c = good; c.framerate = 0; return c; }(), 36, -1},
      {"frame rate past 16 bits", [&] { auto c = good; c.framerate = 70000; return c; }(), 36, -1},
  };
  for (const Case& c : cases) {
    // Writes the first c.bytes bytes of the record; with 35 the file ends one byte before the
    // record does.
    write("/mnt/apps/configFile/customstd.cfg", std::string(reinterpret_cast<const char*>(&c.c), c.bytes));
    capture_customer_param got;
    // Filled with 0x5A so that a refused load shows any write to the output: the width must still
    // read 0x5A5A5A5A.
    memset(&got, 0x5A, sizeof got);
    EXPECT_EQ(customstd_load(&got), c.result) << c.what;
    if (c.result == 0) EXPECT_EQ(memcmp(&got, &c.c, sizeof got), 0) << c.what;
    else EXPECT_EQ(got.width, 0x5A5A5A5Au) << c.what << ": untouched";
  }
}

}  // namespace
