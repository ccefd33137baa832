#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encode_vga_h264/params.h"
#include "encode_vga_h264/supervise.h"

namespace {

// A scripted receiver: each call pops the next answer.
struct Answer {
  int result;
  int newStd;
  int changed;
};
std::vector<Answer> g_script;
size_t g_calls;
std::vector<bool> g_forcedCalls;  // true when the changed output was asked for

int fake_detect(int, int, int, int* newStd, int* changed, int*) {
  Answer a = g_calls < g_script.size() ? g_script[g_calls] : Answer{1, -1, 0};
  g_calls++;
  g_forcedCalls.push_back(changed != nullptr);
  if (newStd) *newStd = a.newStd;
  if (changed) *changed = a.changed;
  return a.result;
}

int run(int configuredStd, int runningStd, std::vector<Answer> script, int ticks) {
  g_script = std::move(script);
  g_calls = 0;
  g_forcedCalls.clear();
  encoderArgs a;
  params_defaults_file(&a);
  a.videoStd = configuredStd;
  SlaveWatch w;
  slave_watch_init(&w, &a, 3);
  for (int i = 1; i <= ticks; i++)
    if (slave_watch_tick(&w, nullptr, 4, runningStd, fake_detect) == SLAVE_WATCH_RESTART) return i;
  return 0;
}

TEST(SlaveWatch, ForcedPassOnTheFirstAndEveryFourthSecond) {
  EXPECT_EQ(run(0, 18, {}, 9), 0);
  std::vector<bool> want = {true, false, false, false, true, false, false, false, true};
  EXPECT_EQ(g_forcedCalls, want);
}

TEST(SlaveWatch, RestartRules) {
  struct { const char* what; int configured; std::vector<Answer> script; int restartAt; } cases[] = {
      {"fixed standard never checks", 18, {{0, -1, 0}, {1, 17, 0}}, 0},
      {"same standard back on a normal second", 0, {{1, -1, 0}, {0, -1, 0}, {1, 18, 0}}, 0},
      {"other standard back", 0, {{1, -1, 0}, {0, -1, 0}, {1, 17, 0}}, 3},
      {"back as an auto kind", 70, {{1, -1, 0}, {0, -1, 0}, {1, 70, 0}}, 3},
      {"back as a custom kind", 0, {{1, -1, 0}, {0, -1, 0}, {1, 39, 0}}, 3},
      {"back on a forced pass", 0, {{1, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {1, 18, 0}}, 5},
      {"forced pass reports a change", 104, {{1, -1, 0}, {1, -1, 0}, {1, -1, 0}, {1, -1, 0}, {1, -1, 1}}, 5},
      {"change flag on the first forced pass", 0, {{1, -1, 1}}, 1},
      {"receiver unreadable changes nothing", 21, {{-1, -1, 1}, {-1, 17, 0}, {-1, -1, 0}}, 0},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.configured, 18, c.script, 8), c.restartAt) << c.what;
}

TEST(SlaveParams, PublishingParametersFromTheEncoderParameters) {
  encoderArgs a;
  params_defaults_file(&a);
  Qel_Mmnp_Params p;
  struct { int net; const char* url; int wantNet; std::string wantUrl; } cases[] = {
      {NETTYPE_ONVIF, "Unset", QEL_MMNP_NET_RTSP, "webcam"},
      {NETTYPE_RTSP, "x", QEL_MMNP_NET_RTSP, "webcam"},
      {NETTYPE_RTMP, "Unset", QEL_MMNP_NET_RTMP, slave_default_rtmp_url()},
      {NETTYPE_RTMP, "rtmp://h/app/Key", QEL_MMNP_NET_RTMP, "rtmp://h/app/Key"},
      {NETTYPE_UDP, "Unset", QEL_MMNP_NET_UDP, "Unset"},
      {NETTYPE_NONE, "Unset", QEL_MMNP_NET_MULTICAST, "Unset"},
  };
  for (auto& c : cases) {
    a.networkType = static_cast<uint16_t>(c.net);
    snprintf(a.url, sizeof a.url, "%s", c.url);
    slave_fill_mmnp_params(&a, &p);
    EXPECT_EQ(p.network_type, c.wantNet);
    EXPECT_EQ(std::string(p.url), c.wantUrl);
  }
  EXPECT_EQ(p.fps, 25);
  EXPECT_EQ(p.bits, 16);
  EXPECT_EQ(p.channels, 2);
  EXPECT_STREQ(p.ip, "0.0.0.0");
  EXPECT_EQ(std::string(slave_default_rtmp_url()).rfind("/live/test"), std::string(slave_default_rtmp_url()).size() - 10);
}

TEST(SlaveParams, AudioFromVideo) {
  EXPECT_EQ(slave_audio_from_video(1, "HDMI1080P"), 1);
  EXPECT_EQ(slave_audio_from_video(7, "SDIA_720P_60"), 1);
  EXPECT_EQ(slave_audio_from_video(7, "SDIV_720P_60"), 0);
  EXPECT_EQ(slave_audio_from_video(3, "HDMI1080P"), 0);
  EXPECT_EQ(slave_audio_from_video(1, "HDMI"), 0);  // must be longer than 4
}

}  // namespace
