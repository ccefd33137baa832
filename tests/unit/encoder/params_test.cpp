#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/qel_path.h"
#include "common/url_mask.h"
#include "encode_vga_h264/params.h"
#include "support/temp_dir.h"

namespace {

class ParamsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = std::make_unique<qeltest::BoardRoot>("qelparams");
    root_ = board_->path();
    qel_mkdirs(root_ + "/mnt/apps/configFile");
  }
  void TearDown() override { board_.reset(); }
  // Writes the file (header first unless told otherwise) and loads it.
  encoderArgs load(const std::string& body, bool header = true, const char* eol = "\n") {
    std::string text = header ? std::string("<Qelvanta Configure File Ver 2.0>") + eol : "";
    for (char c : body) {
      if (c == '\n') text += eol;
      else text += c;
    }
    FILE* fp = fopen((root_ + QEL_CFG_SYSTEM2).c_str(), "w");
    fputs(text.c_str(), fp);
    fclose(fp);
    encoderArgs a;
    rc_ = load_params2(&a, QEL_CFG_SYSTEM2, 3);
    return a;
  }
  std::unique_ptr<qeltest::BoardRoot> board_;
  std::string root_;
  int rc_ = 0;
};

TEST_F(ParamsFile, KeysAndValues) {
  encoderArgs a = load(
      "# comment\n[section]\nVideo_Std=HDMI_1920x1080_60Hz\nnet=rtsp\nport=8554\nvideo_bit_rate=4000\n"
      "ip=192.168.1.200\nip=10.0.0.1\nvideo_frame_rate=30\nintra_frame_interval=60\naudio_compress=2\n"
      "url=rtmp://Host/Live/KeyAB\nvolume=150\n\n====\nunknownkey=5\n");
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(a.videoStd, 41);
  EXPECT_STREQ(a.videoStdString, "HDMI1080P");
  EXPECT_EQ(a.networkType, NETTYPE_RTSP);
  EXPECT_EQ(a.port, 8554);
  EXPECT_EQ(a.videoBitRate, 4000000);
  EXPECT_STREQ(a.ip, "10.0.0.1");  // a shorter text replaces the longer one whole
  EXPECT_EQ(a.videoFrameRate, 30000);
  EXPECT_EQ(a.intraFrameInterval, 60);
  EXPECT_EQ(a.audioEnable, 1);
  EXPECT_STREQ(a.url, "rtmp://Host/Live/KeyAB");  // the URL keeps its case
  EXPECT_EQ(a.volume, 150);
}

TEST_F(ParamsFile, WordValuesAndPrefixes) {
  struct { const char* line; int net; int audio; int video; int std; } cases[] = {
      {"network=r", NETTYPE_RTSP, 0, 1, 18},  // rtsp comes before rtmp
      {"network=", NETTYPE_UDP, 0, 1, 18},    // an empty value matches the first word
      {"network=zzz", NETTYPE_NONE, 0, 1, 18},
      {"network=onvif", NETTYPE_ONVIF, 0, 1, 18},
      {"audio_compress=g711", NETTYPE_NONE, 2, 1, 18},
      {"audio_enable=disable", NETTYPE_NONE, 0, 1, 18},
      {"audio=1", NETTYPE_NONE, 0, 1, 18},  // "audio" begins "audiofile": printed only
      {"video=XGA", NETTYPE_NONE, 0, 1, 18},  // "video" begins "videostd"
      {"video_enable=0", NETTYPE_NONE, 0, 0, 18},
      {"video_std=hdmi_1920x1080_60hz", NETTYPE_NONE, 0, 1, 0},  // names are case-sensitive
  };
  for (auto& c : cases) {
    encoderArgs a = load(std::string(c.line) + "\n");
    EXPECT_EQ(a.networkType, c.net) << c.line;
    EXPECT_EQ(a.audioEnable, c.audio) << c.line;
    EXPECT_EQ(a.videoEnable, c.video) << c.line;
    EXPECT_EQ(a.videoStd, c.std) << c.line;
  }
}

TEST_F(ParamsFile, RefusedValuesKeepTheEarlierOne) {
  encoderArgs a = load(
      "audio_samplerate=48000\nport=65535\nvideo_frame_rate=200\nvideo_bit_rate=10\n"
      "video_bit_rate=99999999999\nvideo_bit_rate=2147484\nimage_width=0\nvolume=201\n");
  EXPECT_EQ(a.audioSampleRate, 44100);
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.videoFrameRate, 25000);
  EXPECT_EQ(a.videoBitRate, 2500000);  // too small, and too large for x1000
  EXPECT_EQ(a.imageWidth, 0);
  EXPECT_EQ(a.volume, 80);
}

// Each numeric setting at the edges of the file's range: the edge is taken
// (scaled), one past it keeps the default; the command line takes both.
TEST_F(ParamsFile, NumericRangesOfTheFileAndTheCommandLine) {
  struct Case {
    const char* key;
    const char* opt;  // nullptr: no option
    int encoderArgs::*field;
    long lo, hi, scale;
  } cases[] = {
      {"image_width", "-w", &encoderArgs::imageWidth, 1, INT_MAX, 1},
      {"video_bit_rate", "-b", &encoderArgs::videoBitRate, 11, INT_MAX / 1000, 1000},
      {"video_frame_rate", "-f", &encoderArgs::videoFrameRate, 1, 199, 1000},
      {"intra_frame_interval", "-i", &encoderArgs::intraFrameInterval, 1, INT_MAX, 1},
      {"audio_samplerate", "-s", &encoderArgs::audioSampleRate, 8000, 44100, 1},
      {"audio_bit_rate", "-t", &encoderArgs::audioBitRate, 16, 128, 1000},
      {"volume", "-g", &encoderArgs::volume, 0, 200, 1},
  };
  encoderArgs defaults;
  params_defaults_file(&defaults);
  for (const Case& c : cases) {
    for (long v : {c.lo, c.hi}) {
      encoderArgs a = load(std::string(c.key) + "=" + std::to_string(v) + "\n");
      EXPECT_EQ(a.*c.field, v * c.scale) << c.key << "=" << v;
    }
    for (long v : {c.lo - 1, c.hi + 1}) {
      if (v > INT_MAX || v < 0) continue;  // a '-' reads as part of the separator
      encoderArgs a = load(std::string(c.key) + "=" + std::to_string(v) + "\n");
      EXPECT_EQ(a.*c.field, defaults.*c.field) << c.key << "=" << v;
      if (c.scale != 1) continue;
      std::vector<std::string> args = {"qelEnc.slave", c.opt, std::to_string(v)};
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(&x[0]);
      parseArgs(static_cast<int>(argv.size()), argv.data(), &a, 3);
      EXPECT_EQ(a.*c.field, v) << c.opt << " " << v;
    }
  }
}

TEST_F(ParamsFile, CrLfFileReadsLikeLfFile) {
  encoderArgs a = load("network=udp\nvideo_cbr=disable\nvideo_std=XGA\nip=10.1.2.3\nurl=Unset\n", true, "\r\n");
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(a.networkType, NETTYPE_UDP);
  EXPECT_EQ(a.videoCbr, 0);
  EXPECT_EQ(a.videoStd, 18);
  EXPECT_STREQ(a.ip, "10.1.2.3");
  EXPECT_STREQ(a.url, "Unset");
}

TEST_F(ParamsFile, LongTextsAreCutToTheirField) {
  std::string url(300, 'u');
  encoderArgs a = load("ip=123456789012345678\nurl=" + url + "\n");
  EXPECT_STREQ(a.ip, "123456789012345");
  EXPECT_EQ(std::string(a.url), std::string(127, 'u'));
}

TEST_F(ParamsFile, BadFilesKeepTheDefaults) {
  encoderArgs a = load("network=rtsp\n", false);  // no header
  EXPECT_EQ(rc_, -1);
  EXPECT_EQ(a.networkType, NETTYPE_NONE);
  a = load("", false);  // empty
  EXPECT_EQ(rc_, -1);
  remove((root_ + QEL_CFG_SYSTEM2).c_str());
  EXPECT_EQ(load_params2(&a, QEL_CFG_SYSTEM2, 3), -1);
  EXPECT_EQ(a.videoStd, 18);
  EXPECT_STREQ(a.url, "Unset");
  EXPECT_STREQ(a.videoEncoder->codecName, "h264enc");
  EXPECT_STREQ(a.audioEncoder->codecName, "aacenc");
}

TEST(ParamsCmdline, OptionsAndIgnoredOnes) {
  std::vector<std::string> args = {"qelEnc.slave", "-d", "192.168.0.9 junk", "-p", "70000", "-b", "3000",
                                   "-r", "HDMI_1080P_60", "-n", "rtsp", "-u", "rtmp://x/y/z", "-w", "640",
                                   "-e"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(&s[0]);
  encoderArgs a;
  parseArgs(static_cast<int>(argv.size()), argv.data(), &a, 1);
  EXPECT_STREQ(a.ip, "192.168.0.9");
  EXPECT_EQ(a.port, 70000 & 0xffff);
  EXPECT_EQ(a.videoBitRate, 3000000);
  EXPECT_EQ(a.videoStd, 84);
  EXPECT_EQ(a.networkType, NETTYPE_NONE);  // -n is ignored
  EXPECT_STREQ(a.url, "Unset");            // -u is ignored
  EXPECT_EQ(a.imageWidth, 640);
  EXPECT_EQ(a.videoFrameRate, 0);  // nothing sets it without -f
}

TEST(UrlMask, HidesStreamKeysAndPasswords) {
  struct { const char* in; const char* out; } cases[] = {
      {"rtmp://10.0.0.2/live/abc123", "rtmp://10.0.0.2/live/****"},
      {"rtmp://10.0.0.2:1935/live", "rtmp://10.0.0.2:1935/live"},
      {"rtmp://user:pw@host/app/key", "rtmp://user:****@host/app/****"},
      {"rtmp://host/live/key?token=t", "rtmp://host/live/****"},
      {"rtmp://host/app?auth=a/key", "rtmp://host/app?****"},
      {"rtmp://u:p?w@host/app/key", "rtmp://u:****@host/app/****"},
      {"rtsp://1.2.3.4:8554/webcam", "rtsp://1.2.3.4:8554/webcam"},
      {"Unset", "Unset"},
  };
  for (auto& c : cases) EXPECT_EQ(qel_mask_url(c.in), c.out) << c.in;
}

}  // namespace
