// The status record: a golden 200-byte image for a known settings set, and
// the input type, size and interface of each kind of standard name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "board/sim_root.h"
#include "master/identity.h"
#include "master/settings.h"
#include "master/status.h"

namespace {
// Checks the status record both as raw bytes and field by field. The fixture loads default
// settings into the globals and fills a network record; a test then changes globals or writes
// files under the simulated root, and getqelstatus builds the record from all of these. Image
// spells out the expected bytes by offset, low byte first, so it does not lean on the struct
// layout under test. Because the settings are globals, a test has to set them before the call.
struct Image {
  uint8_t b[200] = {0};
  void u8(int off, unsigned v) { b[off] = static_cast<uint8_t>(v); }
  void u16(int off, unsigned v) { u8(off, v & 0xFF), u8(off + 1, v >> 8); }
  void u32(int off, uint32_t v) { u16(off, v & 0xFFFF), u16(off + 2, v >> 16); }
  void raw(int off, const void* p, size_t n) { memcpy(b + off, p, n); }
};

class Status : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    settings_record rec;
    settings_defaults(&rec);
    settings_to_globals(&rec);
    memset(&cfg_, 0, sizeof cfg_);
    inet_pton(AF_INET, "10.1.1.10", &cfg_.ipaddr);
    inet_pton(AF_INET, "255.255.255.0", &cfg_.netmask);
    inet_pton(AF_INET, "10.1.1.1", &cfg_.gateway);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(cfg_.mac, mac, 6);
    // Seven bytes without a terminator; the memset of cfg_ above supplies the zero that ends the
    // name.
    memcpy(cfg_.name, "LAB ENC", 7);
  }
  void TearDown() override {
    // Globals outlive a test, so the serial number set by the golden test is put back to 0 here.
    g_boardSN = 0;
    SimRootTest::TearDown();
  }
  // Makes the name the current resolution, rebuilds a zeroed record and hands back its input part.
  // For a CUSTOM name the result also depends on customstd.cfg under the root. The global
  // peripheral_type has to agree with the type in the record, which is checked on the way.
  peripheral input_of(const char* name) {
    snprintf(g_resolution, sizeof g_resolution, "%s", name);
    struct qelstatus st;
    memset(&st, 0, sizeof st);
    getqelstatus(&cfg_, &st);
    EXPECT_EQ(peripheral_type, st.peripheral.type) << name;
    return st.peripheral;
  }
  net_cfg_rec cfg_;
};

TEST_F(Status, GoldenRecordOfAKnownSettingsSet) {
  // Both files give a board type, 1 here and 7 in version.ini. The image expects 1, so this file
  // wins; version.ini still supplies the base version 4.7.
  write("/proc/qelvanta/version", "Version:2.6;Boardtype:1;Type info:QEL-T420\n");
  write("/root/version.ini", "Boardtype=7\nAppBaseVersion_Major=4\nAppBaseVersion_Minor=7\n");
  snprintf(g_resolution, sizeof g_resolution, "HDMI_1920x1080p_50Hz");
  g_videowidth = 1280, g_videoheight = 720, g_kbps = 4000, g_cbr = 1, g_framerate = 30, g_iinterval = 60;
  g_video = 1, g_netsendtype = NETSEND_RTSP, g_port = 8554, g_audio = 1, g_audio_hz = 48000, g_audio_kbps = 96;
  g_lum = 20;
  snprintf(g_ip, sizeof g_ip, "192.168.1.50");
  g_boardSN = 4567;

  Image w;
  // The parts follow one another, each opening with its own size: 4 + 88 = 92, 92 + 28 = 120, 120
  // + 16 = 136, 136 + 28 = 164, 164 + 16 = 180, 180 + 12 = 192. The 8 bytes left are the reserved
  // tail, zero here.
  w.u32(0, 200);
  w.u32(4, 88);
  w.raw(8, "\x0a\x01\x01\x0a\xff\xff\xff\x00\x0a\x01\x01\x01", 12);
  w.raw(28, "\x02\x11\x22\x33\x44\x55", 6);
  w.raw(36, "LAB ENC", 7);
  w.u32(68, 1);  // board type
  w.u8(74, 4), w.u8(75, 7);  // application base version
  w.u16(76, 2), w.u16(78, 6);  // kernel version
  w.u16(80, 3), w.u16(82, 2);  // application version
  w.u32(84, 4567);
  w.u32(92, 28);
  w.raw(96, "\xc0\xa8\x01\x32", 4);
  w.u16(100, 8554), w.u16(102, 5);
  w.u32(120, 16);
  w.u16(124, 24), w.u16(126, 1920), w.u16(128, 1080), w.u16(130, 256), w.u32(132, 48000);
  w.u32(136, 28);
  w.u8(143, 1), w.u8(145, 30), w.u16(146, 4000), w.u32(148, 60), w.u32(152, 1280), w.u32(156, 720), w.u32(160, 1);
  w.u32(164, 16);
  w.u8(170 - 1, 2), w.u16(170, 96), w.u32(172, 48000), w.u32(176, 1);
  w.u32(180, 12);
  w.u16(186, 20);

  struct qelstatus st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(getqelstatus(&cfg_, &st), 0);
  // Strings built with an explicit length compare all 200 bytes; a C string compare would stop at
  // offset 1, the first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&st), 200), std::string(reinterpret_cast<char*>(w.b), 200));

  // A settings change shows at the next rebuild; the tail is left alone.
  memset(st.reserved, 0xAB, sizeof st.reserved);
  g_kbps = 1500;
  snprintf(g_ip, sizeof g_ip, "not an address");
  getqelstatus(&cfg_, &st);
  EXPECT_EQ(st.videosetting.kbps, 1500);
  // Text that is no address becomes all ones, the value of INADDR_NONE, not 0.0.0.0.
  EXPECT_EQ(st.networking.ipaddr, 0xFFFFFFFFu);
  EXPECT_EQ(st.reserved[7], 0xAB);
}

TEST_F(Status, VersionsAndBoardType) {
  struct Case {
    const char *proc, *ini;
    int boardtype, app_major, kmajor, kminor, base_major;
  };
  std::string long_line = "Comment=" + std::string(300, 'x') + "Boardtype=9\n";
  // A number too big for its field reads as 0 and is not cut down: 300 does not become 44, nor
  // 70000 become 4464. Without any usable line the board type is 3 and the kernel version 0.0.
  const Case cases[] = {
      {"Version:2.6;Boardtype:3\n", nullptr, 3, 6, 2, 6, 0},
      {"Version:2.6;Boardtype:9\n", "AppBaseVersion_Major=300\n", 9, 3, 2, 6, 0},
      {nullptr, "Boardtype=7\nKernelVersion_Major=3\nKernelVersion_Minor=70000\nAppBaseVersion_Major=5\n", 7, 3, 3, 0, 5},
      {nullptr, long_line.c_str(), 3, 6, 0, 0, 0},  // a long line is one line
      {nullptr, nullptr, 3, 6, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Both files go first, so that a null in the table really means a missing file and not the one
    // of the case before.
    std::remove((root_ + "/proc/qelvanta/version").c_str());
    std::remove((root_ + "/root/version.ini").c_str());
    if (c.proc) write("/proc/qelvanta/version", c.proc);
    if (c.ini) write("/root/version.ini", c.ini);
    struct qelstatus st;
    getqelstatus(&cfg_, &st);
    EXPECT_EQ(st.bdinfo.boardtype, c.boardtype) << c.proc << c.ini;
    EXPECT_EQ(st.bdinfo.app_major, c.app_major) << c.proc << c.ini;
    EXPECT_EQ(st.bdinfo.kernel_major, c.kmajor) << c.proc << c.ini;
    EXPECT_EQ(st.bdinfo.kernel_minor, c.kminor) << c.proc << c.ini;
    EXPECT_EQ(st.bdinfo.appbase_major, c.base_major) << c.proc << c.ini;
  }
}

TEST_F(Status, InputOfEachKindOfName) {
  struct Case {
    const char* name;
    int type, width, height, interface;
  };
  const Case cases[] = {
      {"XGA", 3, 1024, 768, 128},
      {"WUXGA", 3, 1920, 1200, 128},
      {"1080I50", 5, 1920, 1080, 128},
      {"576P", 7, 720, 576, 128},
      {"HDMI1080P", 12, 1920, 1080, 128},
      {"AUTO", 3, 0, 0, 128},
      {"HDMI_AUTO", 12, 0, 0, 256},
      {"HDVI_AUTO", 12, 0, 0, 128},
      {"VGA_1024x768_75Hz", 16, 1024, 768, 128},
      {"VGA_1280x1024_65Hz", 0, 1280, 1024, 128},  // a frequency without a type
      {"HDMI_1920x1080p_50Hz", 24, 1920, 1080, 256},
      {"HDVI_1920x1080p_50Hz", 24, 1920, 1080, 128},
      {"HDMI_1920x1080i_50Hz", 23, 1920, 1080, 256},
      {"HDMI_1920x1080p_60Hz", 12, 1920, 1080, 256},
      {"HDMI_1280x720_85Hz", 22, 1280, 720, 256},
      {"SDIA_1920x1080i_60Hz", 31, 1920, 1080, 512},
      {"SDIV_1280x720p_25Hz", 29, 1280, 720, 128},
      {"SDIV_1280x720_60Hz", 26, 1280, 720, 128},
      {"CMPI50i_1080_2Hz", 23, 1920, 1080, 128},
      {"CMPI60p_480_2Hz", 0, 720, 480, 128},
      {"VGA_CUSTOM", 33, 1024, 768, 128},  // no customstd.cfg
      {"HDMI_", 0, 0, 0, 256},             // too short for its form
      {"HDMI_1x", 0, 0, 0, 256},
      {"SDI", 0, 0, 0, 128},
      {"VGA_70000x768_60Hz", 0, 0, 0, 128},  // does not fit the 16-bit field
      {"NOSUCHNAME", 0, 0, 0, 128},
  };
  for (const Case& c : cases) {
    peripheral p = input_of(c.name);
    EXPECT_EQ(p.type, c.type) << c.name;
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_EQ(p.interface, c.interface) << c.name;
  }
  // Nine 32-bit words, 36 bytes, opening with width and height. The 20 bytes written further down
  // are too short for that.
  int32_t custom[9] = {1280, 1024, 60};
  write("/mnt/apps/configFile/customstd.cfg", std::string(reinterpret_cast<char*>(custom), sizeof custom));
  peripheral p = input_of("HDMI_CUSTOM");
  EXPECT_EQ(p.type, 34);
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 1024);
  write("/mnt/apps/configFile/customstd.cfg", std::string(20, '\0'));
  p = input_of("HDVI_CUSTOM");
  EXPECT_EQ(p.width, 1024) << "a short file gives 1024 x 768";
}
}  // namespace
