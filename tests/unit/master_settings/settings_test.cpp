/*
 * Checks the reading and writing of the settings file, and the board-specific changes made to the
 * settings afterwards. Settings live in two places: load_params2 fills a settings_record from the
 * file, while save_params2 writes the file from the g_ globals, and settings_to_globals copies a
 * record into those globals. The reading tests therefore build a file and look at the record, and
 * the saving tests set globals and look at the file's text. The round trip test joins both
 * directions. The globals outlast a test, so the fixture puts the defaults back before each one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/qel_path.h"
#include "master/settings.h"
#include "support/temp_dir.h"

namespace {

// Gives each test its own temporary board root holding an empty configuration directory, so a file
// left by one test can't be read by the next.
class SettingsFile : public ::testing::Test {
 protected:
  // The root has to exist before p() can give a path under it. Copying the defaults into the
  // globals undoes what an earlier test assigned: without it, the rate of 65535 set by the round
  // trip test could turn up in the text expected by SaveWritesTheLinesInOrder.
  void SetUp() override {
    board_ = std::make_unique<qeltest::BoardRoot>("qelsettings");
    qel_mkdirs(board_->p("/mnt/apps/configFile"));
    settings_record defaults;
    settings_defaults(&defaults);
    settings_to_globals(&defaults);
  }
  void TearDown() override { board_.reset(); }
  // Takes a full path under the board root and cuts the root off the front, because read() is
  // given the path as the board sees it. The path must begin with the root; substr throws if it is
  // shorter than that.
  std::string read_file(const std::string& path) const { return board_->read(path.substr(board_->path().size())); }
  std::string file() const { return board_->p(MASTER_CFG_SYSTEM2); }
  // Mode "w" empties an existing file first, so a case never sees lines left by the one before it.
  void write(const std::string& text) {
    FILE* fp = fopen(file().c_str(), "w");
    fputs(text.c_str(), fp);
    fclose(fp);
  }
  // Writes the header and body (LF line ends replaced by eol) and loads it.
  settings_record load(const std::string& body, const char* eol = "\n") {
    // The header gets the same line end as the body, so a CR LF file also tests that the header is
    // recognised with a CR behind it.
    std::string text = std::string(MASTER_CFG_HEADER) + eol;
    for (char c : body) {
      if (c == '\n') text += eol;
      else text += c;
    }
    write(text);
    settings_record r;
    // The return code goes into rc_ because the function's own result is the record. It describes
    // the latest load() only, so check it before loading again.
    rc_ = load_params2(&r, MASTER_CFG_SYSTEM2);
    return r;
  }
  // Lists the configuration directory in whatever order readdir gives. Names starting with a dot
  // are skipped, which drops the "." and ".." entries.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(board_->p("/mnt/apps/configFile").c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  std::unique_ptr<qeltest::BoardRoot> board_;
  int rc_ = 0;
};

// A file with just the header is valid and returns 0, the number of keys recognised. That differs
// from an empty file, which returns -1 in the next test, though both give default values.
TEST_F(SettingsFile, HeaderOnlyGivesTheDefaultsAndNoKeys) {
  settings_record r = load("");
  EXPECT_EQ(rc_, 0);
  EXPECT_STREQ(r.resolution, "XGA");
  EXPECT_EQ(r.kbps, 2000);
  EXPECT_EQ(r.cbr, 1);
  EXPECT_EQ(r.netsendtype, NETSEND_UDP);
  EXPECT_STREQ(r.ip, "0.0.0.0");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.framerate, 25);
  EXPECT_EQ(r.iinterval, 80);
  EXPECT_EQ(r.video, 1);
  EXPECT_EQ(r.audio, 1);
  EXPECT_EQ(r.audio_hz, 44100);
  EXPECT_EQ(r.audio_kbps, 128);
  EXPECT_EQ(r.lum, 20);
  EXPECT_EQ(r.volume, 80);
  EXPECT_STREQ(r.url, "Unset");
  EXPECT_EQ(r.ethernet, 0);
  EXPECT_EQ(r.bluescreen, 1);
  EXPECT_EQ(r.edidlock, 0);
  EXPECT_EQ(r.capture_auto, 0);
  EXPECT_EQ(r.videowidth, 0);
  EXPECT_EQ(r.videoheight, 0);
  EXPECT_STREQ(r.video_file, "test.264");
}

TEST_F(SettingsFile, BadFilesKeepTheDefaults) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"only comments", "# a\n[b]\n"},
      {"wrong header", "<Qelvanta Configure File Ver 1.0>\nvideo_bit_rate=4000\n"},
      {"garbage", "\x01\x02\xff garbage\nvideo_bit_rate=4000\n"},
      {"keys without header", "video_bit_rate=4000\nport=1234\n"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that a case with null text really finds none.
    remove(file().c_str());
    if (c.text) write(c.text);
    settings_record r;
    // Fills the record with a pattern that matches no default. The checks below can then pass only
    // if load_params2 writes the defaults even when it returns -1.
    memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(load_params2(&r, MASTER_CFG_SYSTEM2), -1) << c.what;
    EXPECT_EQ(r.kbps, 2000) << c.what;
    EXPECT_EQ(r.port, 0) << c.what;
    EXPECT_STREQ(r.url, "Unset") << c.what;
  }
  // A null record is refused with -1, like an unusable file.
  EXPECT_EQ(load_params2(nullptr, MASTER_CFG_SYSTEM2), -1);
}

// One line after the header; the field it lands in, as a number.
struct ValueCase {
  const char* line;
  // Returning long long holds both signed and unsigned fields without wrapping, so -1 and
  // 4294967295 stay different in the comparison.
  std::function<long long(const settings_record&)> field;
  long long expect;
};

// Most numeric rows come in pairs around a limit: a bit rate of 11 is taken while 10 leaves the
// default 2000, and a volume of 200 is taken while 201 leaves 80. A refused value is recognised by
// the default showing through, so the expected number must differ from the one in the line.
TEST_F(SettingsFile, RangesWordsAndPrefixes) {
  auto kbps = [](const settings_record& r) { return r.kbps; };
  auto port = [](const settings_record& r) { return r.port; };
  auto fps = [](const settings_record& r) { return r.framerate; };
  auto net = [](const settings_record& r) { return r.netsendtype; };
  auto audio = [](const settings_record& r) { return r.audio; };
  auto cbr = [](const settings_record& r) { return r.cbr; };
  auto width = [](const settings_record& r) { return r.videowidth; };
  auto hz = [](const settings_record& r) { return r.audio_hz; };
  auto akbps = [](const settings_record& r) { return r.audio_kbps; };
  auto vol = [](const settings_record& r) { return r.volume; };
  auto lum = [](const settings_record& r) { return r.lum; };
  auto blue = [](const settings_record& r) { return r.bluescreen; };
  auto eth = [](const settings_record& r) { return r.ethernet; };
  auto video = [](const settings_record& r) { return r.video; };
  auto intra = [](const settings_record& r) { return r.iinterval; };
  const ValueCase cases[] = {
      {"video_bit_rate=4000", kbps, 4000},
      {"video_bit_rate=11", kbps, 11},
      {"video_bit_rate=10", kbps, 2000},       // taken only above 10
      {"video_bit_rate=65535", kbps, 65535},
      {"video_bit_rate=65536", kbps, 2000},    // above its 16-bit global
      {"video_bit_rate=99999999999999999999", kbps, 2000},
      {"video_bit_rate=abc", kbps, 2000},      // reads as 0
      {"Video_Bit_Rate=3000", kbps, 3000},     // keys are case-insensitive
      {"videobit=3000", kbps, 3000},           // a beginning of the name
      {"port=65535", port, 65535},
      {"port=0", port, 0},
      {"port=65536", port, 0},
      {"port=1", port, 1},
      {"video_frame_rate=199", fps, 199},
      {"video_frame_rate=200", fps, 25},
      {"video_frame_rate=0", fps, 25},
      {"intra_frame_interval=0", intra, 80},
      {"intra_frame_interval=65536", intra, 80},
      {"image_width=1280", width, 1280},
      {"image_width=-1", width, 1},        // the minus sign is part of the separator
      {"image_width=70000", width, 0},
      {"audio_samplerate=48000", hz, 44100},
      {"audio_samplerate=8000", hz, 8000},
      {"audio_bit_rate=15", akbps, 128},
      {"audio_bit_rate=16", akbps, 16},
      {"volume=200", vol, 200},
      {"volume=201", vol, 80},
      {"volume=-1", vol, 1},
      {"lum=0", lum, 0},
      {"lum=65536", lum, 20},
      {"bluescreen=4294967295", blue, -1},     // written as unsigned, read back whole
      {"bluescreen=4294967296", blue, 1},
      {"bluescreen_mode=7", blue, 7},
      {"network=rtsp", net, NETSEND_RTSP},
      {"network=r", net, NETSEND_RTSP},        // rtsp comes before rtmp
      {"network=RTMP", net, NETSEND_RTMP},
      {"network=", net, NETSEND_UDP},          // an empty value is the first word
      {"network=vsip", net, NETSEND_VSIP},
      {"network=bogus", net, NETSEND_UDP},     // unknown: earlier value
      {"net=onvif", net, NETSEND_ONVIF},
      {"audio_compress=2", audio, 1},          // G.711 only by its words
      {"audio_compress=g711", audio, 2},
      {"audio_compress=G.711", audio, 2},
      {"audio_compress=disable", audio, 0},
      {"audio_compress=0", audio, 0},
      {"audio=0", audio, 1},                   // "audio" is a beginning of audiofile
      {"video=0", video, 1},                   // ... and "video" of videostd
      {"video_compress=disable", video, 0},
      {"video_enable=0", video, 0},
      {"video_cbr=disable", cbr, 0},
      {"video_cbr=0", cbr, 0},
      {"video_cbr=yes", cbr, 1},
      {"ethernet=enable", eth, 1},
      {"ethernet=0", eth, 0},
  };
  for (const ValueCase& c : cases) {
    // Each row is loaded from a new file into a new record, so the rows don't depend on their
    // order.
    settings_record r = load(std::string(c.line) + "\n");
    EXPECT_EQ(c.field(r), c.expect) << c.line;
  }
}

TEST_F(SettingsFile, TextsCountsAndLineForms) {
  // The seven counted lines are Video_Std, both ip lines, url, sound_input, edidlock and
  // captureauto. A repeated key counts each time and its last value wins, while the comment, the
  // section, the blank line, the "====" line and the unknown key add nothing.
  settings_record r = load(
      "# comment\n[section]\nVideo_Std=HDMI_1920x1080_60Hz\nip=192.168.100.200\nip=10.0.0.1\n"
      "url=rtmp://Host/Live/KeyAB\n\n====\nunknownkey=5\nsound_input=LINE\nedidlock=1\ncaptureauto=3\n");
  EXPECT_EQ(rc_, 7);  // every recognised key, printed-only ones too
  EXPECT_STREQ(r.resolution, "HDMI_1920x1080_60Hz");
  EXPECT_STREQ(r.ip, "10.0.0.1");  // a shorter text replaces the longer one whole
  EXPECT_STREQ(r.url, "rtmp://Host/Live/KeyAB");
  EXPECT_EQ(r.edidlock, 1);
  EXPECT_EQ(r.capture_auto, 3);

  // Texts are cut to their field; a control character ends the value.
  r = load("ip=1234567890123456789\nurl=" + std::string(200, 'u') + "\nvideo_std=SVGA\tjunk\n");
  // The 19 digits are cut to 15, and below the 200 letters are cut to 127, which leaves room for
  // the terminating null in each field.
  EXPECT_STREQ(r.ip, "123456789012345");
  EXPECT_EQ(strlen(r.url), 127u);
  EXPECT_STREQ(r.resolution, "SVGA");

  // CR LF line ends read like LF.
  r = load("network=rtsp\nvideo_cbr=disable\nvideo_std=SXGA\nip=10.1.2.3\n", "\r\n");
  EXPECT_EQ(r.netsendtype, NETSEND_RTSP);
  EXPECT_EQ(r.cbr, 0);
  EXPECT_STREQ(r.resolution, "SXGA");
  EXPECT_STREQ(r.ip, "10.1.2.3");
}

// Compares the whole text, so a change in the order, spelling or default of a line fails here. The
// lines starting with # are written too, but the reader skips them as comments.
TEST_F(SettingsFile, SaveWritesTheLinesInOrder) {
  ASSERT_EQ(save_params2(MASTER_CFG_SYSTEM2), 0);
  EXPECT_EQ(read_file(file()),
            "<Qelvanta Configure File Ver 2.0>\n"
            "video_std=XGA\n#sound_input=LINE\n#video_input=COMPONENT\nspeech_file=test.g711\n"
            "video_file=test.264\naudio_file=test.aac\nimage_width=0\nimage_height=0\n"
            "video_bit_rate=2000\nvideo_cbr=enable\n#keyboard=invalid\n#time=invalid\n#osd=invalid\n"
            "#interface=invalid\nnetwork=udp\nip=0.0.0.0\nport=0\nvideo_frame_rate=25\n"
            "intra_frame_interval=80\n#video_frequency=invalid\nvideo_compress=1\naudio_compress=1\n"
            "audio_samplerate=44100\naudio_bit_rate=128\nlum=20\nvolume=80\nurl=Unset\nethernet=0\n"
            "bluescreen=1\nedidlock=0\ncaptureauto=0\n");
}

// The globals get values other than the defaults, so a key lost on the way out or back shows up as
// its default. Several sit on the reader's upper limit, such as 65535 for the bit rate and 200 for
// the volume.
TEST_F(SettingsFile, SaveThenLoadGivesBackTheGlobals) {
  snprintf(g_resolution, sizeof g_resolution, "HDMI_1280x720_60Hz");
  g_videowidth = 1280;
  g_videoheight = 720;
  g_kbps = 65535;
  g_cbr = 0;
  g_framerate = 30;
  g_iinterval = 30;
  g_video = 0;
  g_netsendtype = NETSEND_RTMP;
  snprintf(g_ip, sizeof g_ip, "239.1.2.3");
  g_port = 65535;
  g_audio = 2;        // G.711 reads back as AAC
  g_audio_hz = 48000;  // outside the reader's range: reads back as 44100
  g_audio_kbps = 64;
  g_lum = 65535;
  g_volume = 200;
  snprintf(g_netext.url, sizeof g_netext.url, "rtmp://10.0.0.2/Live/StreamKey");
  g_ethernet = 1;
  // The file holds this as an unsigned number, 4294967295, which the reader turns back into -1.
  g_bluescreen = -1;
  g_edidlock = 1;
  g_capture_auto = 5;
  ASSERT_EQ(save_params2(MASTER_CFG_SYSTEM2), 0);
  settings_record r;
  ASSERT_EQ(load_params2(&r, MASTER_CFG_SYSTEM2), 24);  // 31 lines after the header, 7 of them comments
  EXPECT_STREQ(r.resolution, "HDMI_1280x720_60Hz");
  EXPECT_EQ(r.videowidth, 1280);
  EXPECT_EQ(r.videoheight, 720);
  EXPECT_EQ(r.kbps, 65535);
  EXPECT_EQ(r.cbr, 0);
  EXPECT_EQ(r.framerate, 30);
  EXPECT_EQ(r.iinterval, 30);
  EXPECT_EQ(r.video, 0);
  EXPECT_EQ(r.netsendtype, NETSEND_RTMP);
  EXPECT_STREQ(r.ip, "239.1.2.3");
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.audio, 1);
  EXPECT_EQ(r.audio_hz, 44100);
  EXPECT_EQ(r.audio_kbps, 64);
  EXPECT_EQ(r.lum, 65535);
  EXPECT_EQ(r.volume, 200);
  EXPECT_STREQ(r.url, "rtmp://10.0.0.2/Live/StreamKey");
  EXPECT_EQ(r.ethernet, 1);
  EXPECT_EQ(r.bluescreen, -1);
  EXPECT_EQ(r.edidlock, 1);
  EXPECT_EQ(r.capture_auto, 5);
}

// Types 0, 2 and 10 have no word of their own and are written as udp, so they would load as
// NETSEND_UDP.
TEST_F(SettingsFile, SendTypeWords) {
  const struct {
    std::uint16_t type;
    const char* word;
  } cases[] = {{1, "udp"}, {2, "udp"}, {3, "tcp"}, {4, "c1"},    {5, "rtsp"}, {6, "rtmp"},
               {7, "http"}, {8, "onvif"}, {9, "vsip"}, {10, "udp"}, {0, "udp"}};
  for (const auto& c : cases) {
    g_netsendtype = c.type;
    ASSERT_EQ(save_params2(MASTER_CFG_SYSTEM2), 0);
    // The line breaks on both sides make the search match a complete line, not part of a longer
    // value or key.
    EXPECT_NE(read_file(file()).find(std::string("\nnetwork=") + c.word + "\n"), std::string::npos) << c.type;
  }
}

// A line break inside a text would otherwise start a new line that the next load reads as a key.
// The text is cut at the first control character, so the url loses both "network=tcp" and
// "port=9".
TEST_F(SettingsFile, NoTextCanAddALineToTheFile) {
  snprintf(g_netext.url, sizeof g_netext.url, "rtmp://h/live/k\nnetwork=tcp\rport=9");
  snprintf(g_ip, sizeof g_ip, "1.2.3.4\nurl=x");
  // A text that fills its field without a terminator is cut at the field.
  memset(g_resolution, 'A', sizeof g_resolution);
  ASSERT_EQ(save_params2(MASTER_CFG_SYSTEM2), 0);
  std::string text = read_file(file());
  EXPECT_NE(text.find("\nurl=rtmp://h/live/k\n"), std::string::npos);
  EXPECT_NE(text.find("\nip=1.2.3.4\n"), std::string::npos);
  EXPECT_NE(text.find("\nvideo_std=" + std::string(63, 'A') + "\n"), std::string::npos);
  // The send type is still the default, so the network line hidden in the url had no effect.
  EXPECT_NE(text.find("\nnetwork=udp\n"), std::string::npos);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  // The header and 31 setting lines, the same number as an ordinary save.
  EXPECT_EQ(lines, 32);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(SettingsFile, SaveReplacesTheFileWholeOrNotAtAll) {
  write("old contents\n");
  ASSERT_EQ(save_params2(MASTER_CFG_SYSTEM2), 0);
  // rfind with position 0 can match only at the start, so this checks that the header has replaced
  // the old contents.
  EXPECT_EQ(read_file(file()).rfind(MASTER_CFG_HEADER, 0), 0u);
  EXPECT_EQ(entries(), std::vector<std::string>{"qelcfgEnc.system2"});  // no temporary left

  // A directory that cannot take the file: -1, nothing changes.
  std::filesystem::remove_all(board_->p("/mnt"));
  g_kbps = 1234;
  EXPECT_EQ(save_params2(MASTER_CFG_SYSTEM2), -1);
  EXPECT_EQ(g_kbps, 1234);
}

// The record is copied to the globals again before the second override, because the first one set
// g_audio to 0 and would hide whether board 7 leaves it alone. For board 7 the second argument
// decides: 0 keeps the loaded XGA, 1 replaces it.
TEST_F(SettingsFile, BoardOverrides) {
  settings_record r = load("audio_compress=1\nvideo_std=XGA\n");
  settings_to_globals(&r);
  settings_board_overrides(9, 0);
  EXPECT_EQ(g_audio, 0);
  EXPECT_STREQ(g_resolution, "XGA");
  settings_to_globals(&r);
  settings_board_overrides(7, 0);  // a loaded standard stays
  EXPECT_STREQ(g_resolution, "XGA");
  EXPECT_EQ(g_audio, 1);
  settings_board_overrides(7, 1);
  EXPECT_STREQ(g_resolution, "SDIV_1280x720_60Hz");
}

}  // namespace
