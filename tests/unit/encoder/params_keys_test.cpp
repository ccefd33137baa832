// Every key of the main configuration file and every command-line option as
// the encoder reads them: the field each one sets and the line each one
// prints, with the value in force (a refused number shows the value it kept).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/qel_path.h"
#include "encode_vga_h264/params.h"
#include "support/temp_dir.h"

namespace {

// What was printed, less the trace lines of the standard lookup (they carry
// a source line number).
std::string printed_lines() {
  fflush(stdout);
  const std::string all = testing::internal::GetCapturedStdout();
  std::string out;
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    end = end == std::string::npos ? all.size() : end + 1;
    const std::string line = all.substr(pos, end - pos);
    if (line.find("get_videostd: ") == std::string::npos) out += line;
    pos = end;
  }
  return out;
}

TEST(ParamsKeys, EachFileKeySetsItsFieldAndPrintsItsLine) {
  qeltest::BoardRoot board("qelparamskeys");
  qel_mkdirs(board.p("/mnt/apps/configFile"));
  FILE* fp = fopen(board.p(QEL_CFG_SYSTEM2).c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(QEL_CFG_HEADER
        "\nvideo_std=HDMI_1920x1080_60Hz\nsound_input=LINE\nvideo_input=COMPONENT\nspeech_file=test.g711\n"
        "video_file=test.264\naudio_file=test.aac\nimage_width=640\nimage_height=0\nvideo_bit_rate=10\n"
        "video_cbr=disable\nkeyboard=invalid\ntime=invalid\nosd=invalid\ninterface=invalid\nnetwork=RTMP\n"
        "ip=10.0.0.2\nport=65535\nvideo_frame_rate=30\nintra_frame_interval=50\nvideo_compress=0\n"
        "audio_compress=G711\naudio_samplerate=48000\naudio_bit_rate=96\nlum=-5\nvolume=201\n"
        "url=rtmp://op:Secret@Host/Live/Key\nbluescreen=2\nethernet=1\nedidlock=1\ncaptureauto=2\n",
        fp);
  fclose(fp);
  encoderArgs a;
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_params2(&a, QEL_CFG_SYSTEM2, 1), 0);
  EXPECT_EQ(printed_lines(),
            "\t1.video_std = 41, videoStdString = HDMI1080P\n\t2.sound_input = line\n\t3.video_input = component\n"
            "\t4.speech_file = test.g711\n\t5.video_file = test.264\n\t6.audio_file = test.aac\n"
            "\t7.image_width = 640\n\t8.image_height = 0\n\t9.video_bit_rate = 2500000\n\t10.video_cbr = 0\n"
            "\t11.keyboard = invalid\n\t12.time = invalid\n\t13.osd = invalid\n\t14.interface = invalid\n"
            "\t15.network = 8\n\t16.ip = 10.0.0.2\n\t17.port = 0\n\t18.video_frame_rate = 30000\n"
            "\t19.intra_frame_interval = 50\n\t20.video_enable = 0\n\t21.audio_enable = 2\n"
            "\t22.audio_samplerate = 44100\n\t23.audio_bit_rate = 96000\n\t24.lum = 5\n\t25.volume = 80\n"
            "\t26.url = rtmp://op:****@Host/Live/****\n\t27.bluescreen_mode = 2\n");
  EXPECT_EQ(a.videoStd, 41);
  EXPECT_EQ(a.imageWidth, 640);
  EXPECT_EQ(a.imageHeight, 0);
  EXPECT_EQ(a.videoBitRate, 2500000);
  EXPECT_EQ(a.videoCbr, 0);
  EXPECT_EQ(a.networkType, NETTYPE_RTMP);
  EXPECT_STREQ(a.ip, "10.0.0.2");
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.videoFrameRate, 30000);
  EXPECT_EQ(a.intraFrameInterval, 50);
  EXPECT_EQ(a.videoEnable, 0);
  EXPECT_EQ(a.audioEnable, 2);
  EXPECT_EQ(a.audioSampleRate, 44100);
  EXPECT_EQ(a.audioBitRate, 96000);
  EXPECT_EQ(a.lum, 5);  // the separator run takes the '-'
  EXPECT_EQ(a.volume, 80);
  EXPECT_STREQ(a.url, "rtmp://op:Secret@Host/Live/Key");
  EXPECT_EQ(a.bluescreenMode, 2);
}

TEST(ParamsKeys, EachOptionSetsItsFieldAndPrintsItsLine) {
  std::vector<std::string> args = {"qelEnc.slave", "-d", "10.0.0.3 x", "-p", "65537", "-f", "30", "-i", "40",
                                   "-a", "1", "-v", "1", "-r", "HDMI_1080P_60", "-b", "3000000", "-c", "0",
                                   "-s", "48000", "-t", "64", "-l", "33", "-g", "120", "-w", "720", "-h", "576",
                                   "-n", "rtsp", "-u", "rtmp://h/app/key"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(&s[0]);
  encoderArgs a;
  testing::internal::CaptureStdout();
  parseArgs(static_cast<int>(argv.size()), argv.data(), &a, 1);
  EXPECT_EQ(printed_lines(),
            "ipaddr = 10.0.0.3\nport = 1\nframerate = 30000\nIntraframeinterval = 40\naudioenable = 1\n"
            "videoenable = 1\nresolution = HDMI_1080P_60, videoStd = 84\n"
            "videobitrate = 0\n"  // 3000000 x 1000 does not fit: unchanged
            "videoratecontrol = 0\naudiosamplerate = 48000\naudiobitrate = 64000\nvideolum = 33\nvolume = 120\n"
            "videowidth = 720\nvideoheight = 576\nnetsendtype = rtsp\nurl = rtmp://h/app/****\n");
  EXPECT_STREQ(a.ip, "10.0.0.3");
  EXPECT_EQ(a.port, 1);
  EXPECT_EQ(a.videoFrameRate, 30000);
  EXPECT_EQ(a.intraFrameInterval, 40);
  EXPECT_EQ(a.audioEnable, 1);
  EXPECT_EQ(a.videoEnable, 1);
  EXPECT_EQ(a.videoStd, 84);
  EXPECT_EQ(a.videoBitRate, 0);
  EXPECT_EQ(a.videoCbr, 0);
  EXPECT_EQ(a.audioSampleRate, 48000);
  EXPECT_EQ(a.audioBitRate, 64000);
  EXPECT_EQ(a.lum, 33);
  EXPECT_EQ(a.volume, 120);
  EXPECT_EQ(a.imageWidth, 720);
  EXPECT_EQ(a.imageHeight, 576);
  EXPECT_EQ(a.networkType, NETTYPE_NONE);
  EXPECT_STREQ(a.url, "Unset");
}

}  // namespace
