// Every key of the main configuration file as the supervisor reads it: the
// field each one sets and the log line each one prints, with the value in
// force (a refused number shows the value it kept).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/qel_path.h"
#include "master/settings.h"
#include "support/temp_dir.h"

namespace {

TEST(SettingsKeys, EachKeySetsItsFieldAndPrintsItsLine) {
  qeltest::BoardRoot board("qelsettingskeys");
  qel_mkdirs(board.p("/mnt/apps/configFile"));
  FILE* fp = fopen(board.p(MASTER_CFG_SYSTEM2).c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(MASTER_CFG_HEADER
        "\nvideo_std=HDMI_1920x1080_60Hz\nsound_input=LINE\nvideo_input=COMPONENT\nspeech_file=test.g711\n"
        "video_file=test.264\naudio_file=test.aac\nimage_width=640\nimage_height=0\nvideo_bit_rate=10\n"
        "video_cbr=disable\nkeyboard=invalid\ntime=invalid\nosd=invalid\ninterface=invalid\nnetwork=RTMP\n"
        "ip=10.0.0.2\nport=65535\nvideo_frame_rate=200\nintra_frame_interval=50\nvideo_compress=0\n"
        "audio_compress=G711\naudio_samplerate=48000\naudio_bit_rate=96\nlum=55\nvolume=201\n"
        "url=rtmp://op:Secret@Host/Live/Key\nbluescreen=4294967295\nethernet=1\nedidlock=1\ncaptureauto=2\n"
        "unknown=1\n",
        fp);
  fclose(fp);
  settings_record r;
  testing::internal::CaptureStdout();
  const int n = load_params2(&r, MASTER_CFG_SYSTEM2);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  out = out.substr(out.find("\thead="));
  EXPECT_EQ(n, 30);
  EXPECT_EQ(out,
            "\thead=<Qelvanta Configure File Ver 2.0>\n"
            "\t1.video_std = HDMI_1920x1080_60Hz\n\t2.sound_input = line\n\t3.video_input = component\n"
            "\t4.speech_file = test.g711\n\t5.video_file = test.264\n\t6.audio_file = test.aac\n"
            "\t7.image_width = 640\n\t8.image_height = 0\n\t9.video_bit_rate = 2000\n\t10.video_cbr = 0\n"
            "\t11.keyboard = invalid\n\t12.time = invalid\n\t13.osd = invalid\n\t14.interface = invalid\n"
            "\t15.network = 6\n\t16.ip = 10.0.0.2\n\t17.port = 65535\n\t18.video_frame_rate = 25\n"
            "\t19.intra_frame_interval = 50\n\t20.video_compress = 0\n\t21.audio_compress = 2\n"
            "\t22.audio_samplerate = 44100\n\t23.audio_bit_rate = 96\n\t24.lum = 55\n\t25.volume = 80\n"
            "\t26.url = rtmp://op:****@Host/Live/****\n\t27.bluescreen = -1\n\t28.ethernet = 1\n"
            "\t29.edidlock = 1\n\t30.captureauto = 2\n");
  EXPECT_STREQ(r.resolution, "HDMI_1920x1080_60Hz");
  EXPECT_EQ(r.videowidth, 640);
  EXPECT_EQ(r.videoheight, 0);
  EXPECT_EQ(r.kbps, 2000);
  EXPECT_EQ(r.cbr, 0);
  EXPECT_EQ(r.netsendtype, NETSEND_RTMP);
  EXPECT_STREQ(r.ip, "10.0.0.2");
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.framerate, 25);
  EXPECT_EQ(r.iinterval, 50);
  EXPECT_EQ(r.video, 0);
  EXPECT_EQ(r.audio, 2);
  EXPECT_EQ(r.audio_hz, 44100);
  EXPECT_EQ(r.audio_kbps, 96);
  EXPECT_EQ(r.lum, 55);
  EXPECT_EQ(r.volume, 80);
  EXPECT_STREQ(r.url, "rtmp://op:Secret@Host/Live/Key");
  EXPECT_EQ(r.bluescreen, -1);
  EXPECT_EQ(r.ethernet, 1);
  EXPECT_EQ(r.edidlock, 1);
  EXPECT_EQ(r.capture_auto, 2);
}

}  // namespace
