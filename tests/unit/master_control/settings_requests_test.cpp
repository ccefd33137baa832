// The settings requests of the control protocol, each served the way a
// connection is: the message written to one end of a socket pair, the
// connection's code run on the other, then the setting globals, the flags
// left for the main loop, the records on the encoder's FIFOs and the reply
// looked at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "common/status_records.h"
#include "master/dialog.h"
#include "master/dialog_settings.h"
#include "master/lifecycle.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"
#include "master_control/control_request.h"
#include "support/temp_dir.h"

namespace {

// Everything a request may change, as bytes.
std::string settings_image() {
  // The image is raw bytes joined in a fixed order, so two images are equal only if each listed
  // global is unchanged to the last byte, including what follows a text's terminator. A setting
  // left out of the list could change without a test noticing.
  std::string s;
  auto add = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  add(g_resolution, sizeof g_resolution);
  // The pointer type admits 16-bit globals only, and each adds two bytes. Settings of another
  // width are appended on their own lines below.
  for (const std::uint16_t* v : {&g_videowidth, &g_videoheight, &g_kbps, &g_cbr, &g_framerate, &g_iinterval, &g_video,
                                 &g_netsendtype, &g_port, &g_audio, &g_audio_hz, &g_lum, &g_volume, &peripheral_type})
    add(v, sizeof *v);
  add(&g_audio_kbps, sizeof g_audio_kbps);
  add(g_ip, sizeof g_ip);
  add(&g_netext, sizeof g_netext);
  add(&g_ethernet, sizeof g_ethernet);
  add(&g_bluescreen, sizeof g_bluescreen);
  add(&net_cfg, sizeof net_cfg);
  return s;
}

// The flags are copied from the served connection. The two FIFO strings hold what was waiting
// after the request and stay empty while the readers are closed. saved tells whether the request
// left a settings file behind.
struct Outcome {
  int restart_flg, dynamic_flg, restart_needed;
  std::string reply, video_fifo, dynamic_fifo;
  bool saved;
};

class SettingsRequests : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with FIFOs that
  // could not be made.
  void SetUp() override {
    ASSERT_TRUE(control_board_prepare());
    peripheral_type = 0;
  }
  void TearDown() override { close_readers(); }

  // The encoder's end of the FIFOs: open, so that writes reach it.
  void open_readers() {
    // O_NONBLOCK lets a FIFO be opened for reading before it has a writer, where a plain open
    // would wait. It also lets drain() come to an end on an empty FIFO instead of hanging.
    video_rd_ = open(qel_path("/dev/shm/fifo_m2s_video").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    dyn_rd_ = open(qel_path("/dev/shm/fifo_m2s_dynamicset").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A fatal assertion in a helper leaves the helper and not the test. With a descriptor of -1
    // the test goes on and drain() gives an empty string.
    ASSERT_GE(video_rd_, 0);
    ASSERT_GE(dyn_rd_, 0);
  }
  // Resetting both descriptors to -1 makes a second call harmless: a test may close the readers
  // early, to stand for an absent encoder, and TearDown still calls this again.
  void close_readers() {
    if (video_rd_ >= 0) close(video_rd_);
    if (dyn_rd_ >= 0) close(dyn_rd_);
    video_rd_ = dyn_rd_ = -1;
  }
  // Reading stops at 0, when no writer holds the FIFO open, or at -1, when one does but nothing is
  // waiting. A descriptor of -1 is never read.
  static std::string drain(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
  }

  // Serves one request and gathers its effects. The settings file is removed first, so that its
  // presence afterwards speaks of this request and not of an earlier one. Both FIFOs are emptied
  // after the request, which also leaves them empty for the next.
  Outcome serve(const std::string& m) {
    unlink(qel_path(MASTER_CFG_SYSTEM2).c_str());
    ServedRequest r = serve_control_request(m);
    Outcome o{r.restart_flg, r.dynamic_flg, r.restart_needed, r.reply, drain(video_rd_), drain(dyn_rd_),
              access(qel_path(MASTER_CFG_SYSTEM2).c_str(), F_OK) == 0};
    last_connect_ = r.connect_flg;
    return o;
  }

  int video_rd_ = -1, dyn_rd_ = -1;
  int last_connect_ = 0;
  qeltest::BoardRoot root_{"qelctl"};
};

// Builds a 28-byte body, 32 bytes with the header. The casts matter for values out of range: -3
// kbit/s becomes 65533 here, and the clamp test still expects the low limit of 500 for it, not the
// high one of 5000. Width and height are passed on with their sign.
videosetting video_body(int kbps, int fps, int w, int h) {
  videosetting v{};
  v.size = 28;
  v.cbr = 1;
  v.framerate = static_cast<std::uint8_t>(fps);
  v.kbps = static_cast<std::uint16_t>(kbps);
  v.iinterval = 80;
  v.videowidth = w;
  v.videoheight = h;
  v.video = 1;
  return v;
}

// inet_pton stores the address in network byte order, while the port is stored in the machine's
// own order.
networking net_body(const char* ip, int port, int sendtype) {
  networking n{};
  n.size = 28;
  inet_pton(AF_INET, ip, &n.ipaddr);
  n.port = static_cast<std::uint16_t>(port);
  n.sendtype = static_cast<std::uint16_t>(sendtype);
  return n;
}

// Appends the 200-byte extra record straight after the network body, giving 4 + 28 + 200 = 232
// bytes. snprintf cuts a long text and terminates it, so a test that wants a field filled to its
// last byte has to overwrite the finished message.
std::string with_netext(const networking& n, const char* url, const char* account, const char* password) {
  netext e{};
  e.size = 200;
  e.type = 7;
  snprintf(e.url, sizeof e.url, "%s", url);
  snprintf(e.account, sizeof e.account, "%s", account);
  snprintf(e.password, sizeof e.password, "%s", password);
  return msg_of(QEL_RQ_SETNETWORK, n) + std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// The first MAC byte, 0x02, has its lowest bit clear and so names a single station; the group
// address test changes just that byte. The board type stays 0 unless the caller sets it.
bdinfo bd_body(const char* ip, const char* mask, const char* gw) {
  bdinfo b{};
  b.size = 88;
  inet_pton(AF_INET, ip, &b.IPAddr);
  inet_pton(AF_INET, mask, &b.IPMask);
  inet_pton(AF_INET, gw, &b.GateIP);
  const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(b.mac, mac, 6);
  snprintf(b.name, sizeof b.name, "studio 2");
  return b;
}

// Every set request with a body that changes something: one byte short of
// its minimum it changes nothing at all; at its minimum it is served.
TEST_F(SettingsRequests, OneByteShortOfTheMinimumChangesNothing) {
  // The readers have to be open: a dynamic parameter request changes no global and saves nothing,
  // so its record on the video FIFO is the only sign that it was served.
  open_readers();
  audiosetting as{16, 0, 2, 64, 48000, 0};
  advconfig ac{};
  ac.size = 76;
  ac.ethernetEnable = 1;
  ac.bluescreenMode = 7;
  peripheral per{16, 3, 1280, 1024, 128, 44100};
  videoquality vq{12, 0, 55, {}};
  DynamicParam dp = dynamicparam_make(800, 20, 10);
  // The byte at offset 4 is the value that reaches the encoder as iframe. In the volume body
  // below, the volume sits at offset 6.
  std::uint8_t user[16] = {16, 0, 0, 0, 25};
  std::uint8_t volume[8] = {8, 0, 0, 0, 0, 0, 150, 0};
  const struct {
    std::string full;
    int minlen;
  } cases[] = {
      {msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(3000, 20, 640, 480)), 32},
      {msg_of(QEL_RQ_SETDYNAMICPARAM, dp), 40},
      {msg_of(QEL_RQ_CH0_AUDIOSETTING, as), 20},
      {msg_of(QEL_RQ_SETADVCONFIG, ac), 80},
      {msg_of(QEL_RQ_SETBDINFO, bd_body("10.1.2.3", "255.255.255.0", "10.1.2.1")), 92},
      {msg_of(QEL_RQ_SETNETWORK, net_body("127.0.0.9", 6000, 1)), 32},
      {msg_of(QEL_RQ_SETPERIPHERAL, per), 20},
      {msg_of(QEL_RQ_SETVIDEOQUALITY, vq), 16},
      {msg(QEL_RQ_SETAUDIOVOLUME, volume, sizeof volume), 12},
      {msg(QEL_RQ_SETUSERPARAMS, user, sizeof user), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full[3] & 0xFF);
    // Checks the table itself: if a full message were longer than its minimum, cutting one byte
    // from the minimum would still be right, but the full message would no longer test the
    // minimum.
    ASSERT_EQ(static_cast<int>(c.full.size()), c.minlen);
    // Taken anew for each case, because the full message of the case before has already changed
    // the settings.
    std::string before = settings_image();
    Outcome o = serve(c.full.substr(0, c.minlen - 1));
    EXPECT_EQ(settings_image(), before);
    EXPECT_EQ(o.restart_flg, 0);
    EXPECT_EQ(o.restart_needed, 0);
    EXPECT_FALSE(o.saved);
    EXPECT_EQ(o.video_fifo, "");
    EXPECT_EQ(o.dynamic_fifo, "");
    EXPECT_EQ(last_connect_, 1);  // the header was valid
    o = serve(c.full);
    // One sign is enough, since the requests differ in what they leave: the volume changes a
    // global without a save, user parameters are saved, and dynamic parameters appear on the video
    // FIFO alone.
    EXPECT_TRUE(settings_image() != before || o.saved || !o.video_fifo.empty()) << "not served";
  }
}

// The cases build on each other, as each size is judged against the one stored before. Sizes go up
// to a multiple of 16: 1080 becomes 68 * 16 = 1088, 630 becomes 640 and 470 becomes 480. Bit rates
// are held between 500 and 5000. A frame rate of 95 comes out as 30, while 150 is kept.
TEST_F(SettingsRequests, VideoSettingClampsAndRoad) {
  open_readers();
  const struct {
    int kbps, fps, w, h;
    std::uint16_t want_kbps, want_fps, want_w, want_h;
    bool live;
  } cases[] = {
      {0, 25, 0, 0, 500, 25, 0, 0, true},  // size 0 keeps the old size (0 here): live
      {20000, 95, 0, 0, 5000, 30, 0, 0, true},
      {-3, 150, 0, 0, 500, 150, 0, 0, true},
      {1500, 25, 1920, 1080, 1500, 25, 1920, 1088, false},
      {1200, 25, 1920, 1080, 1200, 25, 1920, 1088, true},  // the same size again stays live
      {1200, 25, -640, 480, 1200, 25, 1920, 1088, true},   // an impossible size keeps the old one
      {1200, 25, 4096, 2160, 1200, 25, 1920, 1088, true},
      {1000, 25, 630, 470, 1000, 25, 640, 480, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kbps);
    Outcome o = serve(msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(c.kbps, c.fps, c.w, c.h)));
    EXPECT_EQ(g_kbps, c.want_kbps);
    EXPECT_EQ(g_framerate, c.want_fps);
    EXPECT_EQ(g_videowidth, c.want_w);
    EXPECT_EQ(g_videoheight, c.want_h);
    EXPECT_TRUE(o.saved);
    // This flag is 2 on both roads, so it cannot tell them apart. The two flags after it can: a
    // live change sets the first, a change that needs the restart sets the second.
    EXPECT_EQ(o.restart_flg, 2);
    EXPECT_EQ(o.dynamic_flg, c.live ? 1 : 0);
    EXPECT_EQ(o.restart_needed, c.live ? 0 : 1);
    if (c.live) {
      // The exact length shows that one whole record was written and no second one behind it. It
      // is fatal because the decoding below relies on it.
      ASSERT_EQ(o.video_fifo.size(), FIFO_M2S_VIDEO_LEN);
      Fifo_M2S_Msg head;
      DynamicParam p;
      ASSERT_EQ(fifo_m2s_decode(o.video_fifo.data(), o.video_fifo.size(), &head, &p), FIFO_M2S_VIDEO_LEN);
      EXPECT_TRUE(fifo_m2s_magic_is(head, FIFO_M2S_MAGIC_QELF));
      EXPECT_EQ(p.videobitrate, c.want_kbps);
      EXPECT_EQ(p.videofps, c.want_fps);
      EXPECT_EQ(p.videoidrinterval, 80);
    } else {
      EXPECT_EQ(o.video_fifo, "");
    }
  }
  // A new CBR flag or video enable needs the restart; so does an encoder
  // that is not there to read the record.
  videosetting v = video_body(1000, 25, 640, 480);
  // The last case of the table left 640x480 at 1000 kbit/s and 25 frames, so the CBR flag is the
  // one difference here. It is stored by this request, which leaves the video enable as the one
  // difference in the next.
  v.cbr = 0;
  EXPECT_EQ(serve(msg_of(QEL_RQ_CH0_VIDEOSETTING, v)).restart_needed, 1);
  v.video = 0;
  EXPECT_EQ(serve(msg_of(QEL_RQ_CH0_VIDEOSETTING, v)).restart_needed, 1);
  // The body sent next is the same as the one just served, so no setting differs any more and the
  // missing reader is left as the reason for the restart.
  close_readers();
  Outcome o = serve(msg_of(QEL_RQ_CH0_VIDEOSETTING, v));
  EXPECT_EQ(o.restart_needed, 1);
  EXPECT_TRUE(o.saved);
}

TEST_F(SettingsRequests, DynamicParamGoesOnlyToTheEncoder) {
  open_readers();
  DynamicParam dp = dynamicparam_make(800, 20, 10);
  std::string before = settings_image();
  Outcome o = serve(msg_of(QEL_RQ_SETDYNAMICPARAM, dp));
  EXPECT_EQ(settings_image(), before);
  EXPECT_EQ(o.restart_flg, 0);
  ASSERT_EQ(o.video_fifo.size(), FIFO_M2S_VIDEO_LEN);
  EXPECT_EQ(o.video_fifo.substr(0, 4), "qelh");
  // The record has an 8-byte head, and the request's body follows it unchanged.
  EXPECT_EQ(memcmp(o.video_fifo.data() + 8, &dp, sizeof dp), 0);
  // The message keeps its full 40 bytes and just the size field inside the body is wrong, 35
  // instead of 36. The field is thus checked apart from the message length, and a mismatch writes
  // nothing.
  dp.size = 35;
  EXPECT_EQ(serve(msg_of(QEL_RQ_SETDYNAMICPARAM, dp)).video_fifo, "");
}

// A bit rate out of range falls back to 128 and not to the nearest limit: 300 gives 128, while 8
// and 288 are both kept. In the same way 22050 Hz gives 44100, while 8000, 32000 and 48000 pass.
TEST_F(SettingsRequests, AudioSettingClamps) {
  const struct {
    int board, kbps, hz, mode;
    int want_kbps, want_hz, want_mode;
    bool saved;
  } cases[] = {
      {3, 300, 22050, 1, 128, 44100, 1, true},
      {3, 8, 48000, 2, 8, 48000, 2, true},
      {3, 288, 8000, 0, 288, 8000, 0, true},
      {9, 64, 32000, 1, 64, 32000, 0, false},  // no audio input: memory only
  };
  for (const auto& c : cases) {
    // Only the status record gets the new type; g_boardtype stays at 3 from the preparation.
    qelstatus.bdinfo.boardtype = c.board;
    audiosetting as{16, 0, 2, static_cast<std::uint16_t>(c.kbps), c.hz, c.mode};
    Outcome o = serve(msg_of(QEL_RQ_CH0_AUDIOSETTING, as));
    EXPECT_EQ(g_audio_kbps, c.want_kbps);
    EXPECT_EQ(g_audio_hz, c.want_hz);
    EXPECT_EQ(g_audio, c.want_mode);
    EXPECT_EQ(o.saved, c.saved);
    EXPECT_EQ(o.restart_needed, c.saved ? 1 : 0);
  }
  // The last case left the audio mode at 0 on this board, and the enable request must not raise
  // it. The same request on type 3 then does, which shows that the board type made the difference.
  qelstatus.bdinfo.boardtype = 9;
  serve(msg(QEL_RQ_CH0_AUDIOENABLE));
  EXPECT_EQ(g_audio, 0);
  qelstatus.bdinfo.boardtype = 3;
  Outcome o = serve(msg(QEL_RQ_CH0_AUDIOENABLE));
  EXPECT_EQ(g_audio, 1);
  EXPECT_FALSE(o.saved);  // memory only, until the next saving request
  serve(msg(QEL_RQ_CH0_VIDEODISABLE));
  EXPECT_EQ(g_video, 0);
}

TEST_F(SettingsRequests, SetNetworkDestinationAndExtraSettings) {
  open_readers();
  struct {
    const char* ip;
    int port, type;
    std::uint16_t want_port;
    bool live_record;
  } cases[] = {
      {"0.0.0.0", 0, 1, 0, true},
      {"127.0.0.9", 0, 1, 1234, true},
      {"127.0.0.9", 7000, 1, 7000, true},
      {"0.0.0.0", 0, 3, 1234, false},  // a new send type: restart only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Outcome o = serve(msg_of(QEL_RQ_SETNETWORK, net_body(c.ip, c.port, c.type)));
    EXPECT_STREQ(g_ip, c.ip);
    EXPECT_EQ(g_port, c.want_port);
    EXPECT_EQ(g_netsendtype, c.type);
    // Saved and restarted on every road.
    EXPECT_TRUE(o.saved);
    // The restart is asked for even where a live record went out, and the live flag stays 0,
    // unlike for a live video change.
    EXPECT_EQ(o.restart_needed, 1);
    EXPECT_EQ(o.dynamic_flg, 0);
    if (c.live_record) {
      dynamic_params d;
      ASSERT_EQ(dynamic_params_decode(o.dynamic_fifo.data(), o.dynamic_fifo.size(), &d), sizeof d);
      EXPECT_EQ(d.port, c.want_port);
      EXPECT_STREQ(d.ip, c.ip);
    } else {
      EXPECT_EQ(o.dynamic_fifo, "");
    }
  }
  // A 32-byte message with send type 5 keeps the extra settings.
  Outcome o = serve(msg_of(QEL_RQ_SETNETWORK, net_body("0.0.0.0", 0, 5)));
  EXPECT_STREQ(g_netext.url, "Unset");
  EXPECT_EQ(o.restart_needed, 1);
  // With them: taken; the password never comes back.
  serve(with_netext(net_body("0.0.0.0", 0, 6), "rtmp://10.0.0.2/live/key", "op", "secret"));
  EXPECT_STREQ(g_netext.url, "rtmp://10.0.0.2/live/key");
  EXPECT_STREQ(g_netext.account, "op");
  o = serve(msg(QEL_RQ_GETNETEXT));
  ASSERT_EQ(o.reply.size(), 204u);
  EXPECT_EQ(o.reply.substr(0, 4), std::string("qel\xFF", 4));
  netext back;
  // Copied out because the record starts at offset 4 of the reply, which need not suit the
  // alignment of the structure.
  memcpy(&back, o.reply.data() + 4, sizeof back);
  EXPECT_EQ(back.size, 200);
  EXPECT_EQ(back.type, 7);
  EXPECT_STREQ(back.url, "rtmp://10.0.0.2/live/key");
  EXPECT_STREQ(back.account, "op");
  // The whole field is compared, not just the text up to the first NUL, so that a password left
  // behind a leading terminator would be found.
  EXPECT_EQ(std::string(back.password, sizeof back.password), std::string(sizeof back.password, '\0'));
  // A URL with a blank or a control character is refused, the old one kept;
  // texts that fill their fields end inside them.
  for (const char* bad : {"rtmp://10.0.0.2/live/a b", "rtmp://x/\n-d 1.2.3.4"}) {
    // The refusal covers the URL alone: the account of the same message is still taken, which the
    // change from op to op2 shows.
    serve(with_netext(net_body("0.0.0.0", 0, 6), bad, "op2", "p"));
    EXPECT_STREQ(g_netext.url, "rtmp://10.0.0.2/live/key");
    EXPECT_STREQ(g_netext.account, "op2");
  }
  std::string full = with_netext(net_body("0.0.0.0", 0, 6), "", "", "");
  // Offsets count from the message start: 4 for the header, 28 for the network body, then 8 to the
  // URL. The second fill starts at 136, right after the 128 URL bytes, and its 64 bytes cover
  // account and password together. No terminator is left, so the lengths 127, 31 and 31 must come
  // from the receiving side.
  memset(&full[4 + 28 + 8], 'u', 128);
  memset(&full[4 + 28 + 136], 'a', 64);
  serve(full);
  EXPECT_EQ(strlen(g_netext.url), 127u);
  EXPECT_EQ(strlen(g_netext.account), 31u);
  EXPECT_EQ(strlen(g_netext.password), 31u);
}

TEST_F(SettingsRequests, BoardNetworkSettings) {
  const struct {
    const char* ip;
    const char* mask;
    const char* gw;
    bool taken;
  } cases[] = {
      {"10.1.2.3", "0.0.0.0", "10.1.2.1", false},      // mask 0 with an address
      {"10.1.2.3", "255.255.255.0", "10.1.3.1", false},  // gateway outside the subnet
      {"10.1.2.255", "255.255.255.0", "10.1.2.1", false},  // broadcast address
      {"10.1.2.3", "255.255.255.0", "0.0.0.0", false},
      {"10.1.2.3", "255.255.255.0", "10.1.2.1", true},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0", true},  // DHCP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.mask + " " + c.gw);
    // Each case starts from the default network settings, so a refused one is compared with those
    // and not with what an accepted case left.
    net_cfg = defNetCfg;
    std::string before = settings_image();
    bdinfo b = bd_body(c.ip, c.mask, c.gw);
    b.boardtype = 11;  // the request's board type chooses nothing
    Outcome o = serve(msg_of(QEL_RQ_SETBDINFO, b));
    EXPECT_EQ(o.restart_needed, c.taken ? 1 : 0);
    EXPECT_EQ(o.restart_flg, c.taken ? 2 : 0);
    if (!c.taken) {
      EXPECT_EQ(settings_image(), before);
      continue;
    }
    EXPECT_STREQ(net_cfg.name, "studio 2");
    if (net_cfg.isdhcp) {
      // The request carried 0x02 as first MAC byte. Under DHCP 0x32 is expected in its place,
      // while with a fixed address the MAC is stored as sent.
      EXPECT_EQ(net_cfg.mac[0], 0x32);
      EXPECT_EQ(net_cfg.ipaddr, 0u);
    } else {
      EXPECT_EQ(net_cfg.ipaddr, b.IPAddr);
      EXPECT_EQ(net_cfg.gateway, b.GateIP);
      EXPECT_EQ(memcmp(net_cfg.mac, b.mac, 6), 0);
    }
    // Applied and saved.
    EXPECT_EQ(access(qel_path(NET_CFG_FILE).c_str(), F_OK), 0);
  }
  bdinfo group = bd_body("10.1.2.3", "255.255.255.0", "10.1.2.1");
  // In Ethernet the lowest bit of the first byte marks a group address, which no single board can
  // own. The stored byte is 0x30, with that bit clear; the DHCP case before left 0x32, so the new
  // value also shows that the request was taken.
  group.mac[0] = 0x01;
  serve(msg_of(QEL_RQ_SETBDINFO, group));
  EXPECT_EQ(net_cfg.mac[0], 0x30);
}

TEST_F(SettingsRequests, SmallSettings) {
  // A value above 100 is replaced by 80 and not cut to the limit: 101 gives 80, while 100 is kept.
  // The volume below behaves alike, with 201 giving 160.
  videoquality vq{12, 0, 101, {}};
  EXPECT_TRUE(serve(msg_of(QEL_RQ_SETVIDEOQUALITY, vq)).saved);
  EXPECT_EQ(g_lum, 80);
  vq.lum = 100;
  serve(msg_of(QEL_RQ_SETVIDEOQUALITY, vq));
  EXPECT_EQ(g_lum, 100);
  std::uint8_t volume[8] = {8, 0, 0, 0, 0, 0, 201, 0};
  Outcome o = serve(msg(QEL_RQ_SETAUDIOVOLUME, volume, sizeof volume));
  EXPECT_EQ(g_volume, 160);
  EXPECT_FALSE(o.saved);

  advconfig ac{};
  // The message has its full length of 80 bytes, so the wrong size field is what keeps the values
  // out.
  ac.size = 75;
  ac.ethernetEnable = 1;
  ac.bluescreenMode = 3;
  o = serve(msg_of(QEL_RQ_SETADVCONFIG, ac));
  EXPECT_EQ(g_ethernet, 0);  // wrong size: kept, saved all the same
  EXPECT_TRUE(o.saved);
  ac.size = 76;
  serve(msg_of(QEL_RQ_SETADVCONFIG, ac));
  o = serve(msg(QEL_RQ_GETADVCONFIG));
  ASSERT_EQ(o.reply.size(), 80u);
  EXPECT_EQ(static_cast<std::uint8_t>(o.reply[3]), 0x55);
  advconfig back;
  memcpy(&back, o.reply.data() + 4, sizeof back);
  EXPECT_EQ(back.size, 76);
  EXPECT_EQ(back.ethernetEnable, 1u);
  EXPECT_EQ(back.bluescreenMode, 3u);

  // User parameters: a record the encoder ignores, a save without restart.
  open_readers();
  std::uint8_t user[16] = {16, 0, 0, 0, 25};
  o = serve(msg(QEL_RQ_SETUSERPARAMS, user, sizeof user));
  dynamic_params d;
  ASSERT_EQ(dynamic_params_decode(o.dynamic_fifo.data(), o.dynamic_fifo.size(), &d), sizeof d);
  // This value in the port field marks a record without a new port; the 25 from offset 4 of the
  // body arrives as iframe.
  EXPECT_EQ(d.port, DYNAMIC_PARAMS_NO_PORT);
  EXPECT_EQ(d.iframe, 25);
  EXPECT_EQ(o.dynamic_flg, 1);
  EXPECT_EQ(o.restart_needed, 0);

  // An unknown code: the connection counts, nothing else.
  std::string before = settings_image();
  o = serve(msg(0x77, "abcd", 4));
  EXPECT_EQ(last_connect_, 1);
  EXPECT_EQ(o.restart_flg, 0);
  EXPECT_EQ(o.reply, "");
  EXPECT_EQ(settings_image(), before);
}

// No fixture is needed, as both functions are judged by their arguments and results alone. The
// name goes in and comes out: type 4 with interface 128 turns HDMI_1280x720p_50Hz into
// HDVI_1280x720p_50Hz, and type 7 at 1920x1200 leaves XGA as it was. The board counts for the
// image alone: type 12 on interface 256 gets the HDMI image on board 3 and the DVI image on board
// 9.
TEST(PeripheralDerive, NamesAndEdidImages) {
  const struct {
    int type, w, h, iface, board;
    const char* old_name;
    const char* name;
    const char* image;
  } cases[] = {
      {3, 1920, 1080, 128, 3, "XGA", "WXGAVI", "edid_vga_1024x768"},
      {3, 1600, 1200, 128, 3, "XGA", "UXGA", "edid_vga_1920x1200"},
      {3, 0, 0, 128, 3, "XGA", "AUTO", "edid_vga_1024x768"},
      {3, 1000, 700, 128, 3, "XGA", "VGA_1000x700_60Hz", "edid_vga_1024x768"},
      {12, 0, 0, 128, 3, "XGA", "HDVI_AUTO", "edid_dvi_720p"},
      {12, 0, 0, 256, 3, "XGA", "HDMI_AUTO", "edid_hdmi_720p"},
      {12, 0, 0, 256, 9, "XGA", "HDMI_AUTO", "edid_dvi_720p"},
      {12, 1920, 1200, 256, 3, "XGA", "HDMI_1920x1200_60Hz", "edid_hdmi_1920x1200"},
      {7, 1920, 1200, 128, 3, "XGA", "XGA", "edid_vga_1920x1200"},
      {7, 1280, 720, 128, 3, "XGA", "720P50", "edid_vga_1024x768"},
      {10, 1920, 1080, 128, 3, "XGA", "1080P30", "edid_vga_1024x768"},
      {13, 1280, 1024, 128, 3, "XGA", "VGA_1280x1024_55Hz", "edid_vga_1024x768"},
      {23, 1920, 1080, 256, 3, "XGA", "HDMI_1920x1080i_50Hz", "edid_hdmi_1024x768"},
      {24, 1920, 1080, 128, 3, "XGA", "HDVI_1920x1080p_50Hz", "edid_dvi_1024x768"},
      {27, 1920, 1080, 128, 7, "XGA", "SDIV_1920x1080p_50Hz", "edid_vga_1024x768"},
      {31, 1920, 1080, 512, 7, "XGA", "SDIA_1920x1080i_60Hz", "edid_vga_1024x768"},
      {4, 0, 0, 128, 3, "HDMI_1280x720p_50Hz", "HDVI_1280x720p_50Hz", "edid_vga_1024x768"},
      {40, 0, 0, 256, 3, "HDMI_1280x720p_50Hz", "HDMI_1280x720p_50Hz", "edid_vga_1024x768"},
      {33, 0, 0, 128, 3, "XGA", "VGA_CUSTOM", "edid_vga_1024x768"},
      {34, 1920, 1200, 128, 3, "XGA", "HDVI_CUSTOM", "edid_dvi_1920x1200"},
  };
  for (const auto& c : cases) {
    char name[64];
    // The derivation rewrites the name in place, so it needs a writable buffer holding the old
    // name.
    snprintf(name, sizeof name, "%s", c.old_name);
    PeripheralChoice pc = peripheral_derive(c.type, c.w, c.h, c.iface, name);
    EXPECT_STREQ(name, c.name) << c.type << " " << c.w << "x" << c.h;
    EXPECT_STREQ(peripheral_edid_image(pc, c.board, c.w, c.h, c.iface), c.image) << c.type;
  }
}

}  // namespace
