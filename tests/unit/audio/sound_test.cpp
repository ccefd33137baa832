// Sound capture over the simulated OSS devices: the mixer settings, the
// samples of the scenario (tone per channel, WAV file), reads that take the
// samples' time on the device's clock, and injected failures.
#include <unistd.h>

#include <vector>

#include "audio_check.h"
#include "common/mono_clock.h"
#include "platform/board/sim_clock.h"
#include "platform/dmai/sound.h"

using namespace audio_test;

namespace {

Sound_Attrs stereo(int rate, int gain) {
  Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
  a.sampleRate = rate;
  a.leftGain = a.rightGain = gain;
  return a;
}

std::vector<int16_t> read_frames(Sound_Handle h, int frames, int channels) {
  std::vector<int16_t> all;
  Buffer_Handle b = Buffer_create(1024 * channels * 2, &Buffer_Attrs_DEFAULT);
  while (static_cast<int>(all.size()) < frames * channels) {
    if (Sound_read(h, b) != Dmai_EOK) break;
    auto* s = reinterpret_cast<int16_t*>(Buffer_getUserPtr(b));
    all.insert(all.end(), s, s + Buffer_getNumBytesUsed(b) / 2);
  }
  Buffer_delete(b);
  return all;
}

std::vector<double> channel(const std::vector<int16_t>& pcm, int c, int channels) {
  std::vector<double> out;
  for (size_t i = c; i < pcm.size(); i += channels) out.push_back(pcm[i]);
  return out;
}

TEST(Sound, ToneAtTheSampleRateWithTheMixerSet) {
  TempRoot root;
  root.write("/sim/input", "tone=500\n");
  Sound_Attrs a = stereo(16000, 160);  // above the OSS range: held at 100
  Sound_Handle h = Sound_create(&a);
  ASSERT_NE(h, nullptr);
  std::string mixer = root.read("/sim/mixer");
  EXPECT_NE(mixer.find("recsrc 64\n"), std::string::npos) << mixer;  // line input
  EXPECT_NE(mixer.find("igain 100 100\n"), std::string::npos) << mixer;

  // The reads block until their samples have arrived, and no longer: on the
  // device's stepped clock, eight reads of 1024 frames at 16000 Hz move it
  // by exactly their 512 ms.
  sim_clock_set_stepped(true);
  const int64_t t0 = sim_clock_us();
  std::vector<int16_t> pcm = read_frames(h, 8000, 2);  // half a second
  const int64_t waited = sim_clock_us() - t0;
  sim_clock_set_stepped(false);
  ASSERT_EQ(pcm.size(), 16384u);
  EXPECT_EQ(waited, 8192 * 1000000LL / 16000);
  EXPECT_NEAR(tone_frequency(channel(pcm, 0, 2), 16000), 500.0, 5.0);
  EXPECT_NEAR(tone_frequency(channel(pcm, 1, 2), 16000), 750.0, 7.5);
  Sound_delete(h);

  // Gains differ per channel and stay apart in the level word.
  Sound_Attrs b = stereo(16000, 0);
  b.leftGain = 30;
  b.rightGain = 90;
  h = Sound_create(&b);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(root.read("/sim/mixer").find("igain 30 90\n"), std::string::npos);
  Sound_delete(h);
}

TEST(Sound, WavFileFromTheScenario) {
  TempRoot root;
  // A mono 16-bit WAV of 4 samples, played looped on both channels.
  const int16_t samples[] = {100, -200, 300, -400};
  std::string wav = "RIFF";
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string fmt = le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
  std::string data;
  for (int16_t s : samples) data += le16(static_cast<uint16_t>(s));
  std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" + le32(8) + data;
  wav += le32(static_cast<uint32_t>(body.size())) + body;
  root.write("/tone.wav", wav);
  root.write("/sim/input", "wav=" + root.p("/tone.wav") + "\n");

  Sound_Attrs a = stereo(48000, 100);
  Sound_Handle h = Sound_create(&a);
  ASSERT_NE(h, nullptr);
  std::vector<int16_t> pcm = read_frames(h, 1024, 2);
  ASSERT_GE(pcm.size(), 16u);
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(pcm[i], samples[(i / 2) % 4]) << i;
  Sound_delete(h);
}

TEST(Sound, EachReadIsStampedWithItsFirstSamplesCaptureTime) {
  TempRoot root;
  Sound_Attrs a = stereo(48000, 100);
  Buffer_Handle b = Buffer_create(4096, &Buffer_Attrs_DEFAULT);  // 1024 frames
  const int64_t frameUs = 1024 * 1000000LL / 48000;

  // On the monotonic clock: the first sample came after the first read
  // began, the last one of that read before it returned.
  Sound_Handle h = Sound_create(&a);
  ASSERT_NE(h, nullptr);
  const int64_t before = qel_mono_us();
  ASSERT_EQ(Sound_read(h, b), Dmai_EOK);
  const int64_t back = qel_mono_us();
  EXPECT_GE(Buffer_getTimeStamp(b), before);
  EXPECT_LE(Buffer_getTimeStamp(b) + frameUs, back);
  Sound_delete(h);

  // On the device's stepped clock, which moves only while a read waits, the
  // stamps follow the sample count alone, however this host schedules the
  // test. The n-th frame starts n x 1024 samples on.
  sim_clock_set_stepped(true);
  h = Sound_create(&a);
  ASSERT_NE(h, nullptr);
  std::vector<int64_t> stamps;
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(Sound_read(h, b), Dmai_EOK);
    ASSERT_EQ(Buffer_getNumBytesUsed(b), 4096);
    stamps.push_back(Buffer_getTimeStamp(b));
  }
  for (int i = 1; i < 6; i++) EXPECT_EQ(stamps[i] - stamps[0], i * 1024 * 1000000LL / 48000) << i;

  // A reader that stays away too long loses samples (a driver overrun):
  // the next frame's time is that of the samples it really holds, those
  // recorded from 800 ms after the last read's end, and the one after it
  // follows 1024 samples on.
  sim_clock_advance_to(sim_clock_us() + 800000);
  ASSERT_EQ(Sound_read(h, b), Dmai_EOK);
  const int64_t late = Buffer_getTimeStamp(b);
  EXPECT_NEAR(static_cast<double>(late - stamps.back()), frameUs + 800000.0, 1.0);
  ASSERT_EQ(Sound_read(h, b), Dmai_EOK);
  EXPECT_NEAR(static_cast<double>(Buffer_getTimeStamp(b) - late), 1024 * 1000000.0 / 48000, 1.0);
  sim_clock_set_stepped(false);
  Buffer_delete(b);
  Sound_delete(h);
}

TEST(Sound, InjectedFailures) {
  TempRoot root;
  root.write("/sim/faults", "read /dev/dsp EIO 2\nempty /dev/dsp EIO 1\n");
  Sound_Attrs a = stereo(48000, 100);
  Sound_Handle h = Sound_create(&a);
  ASSERT_NE(h, nullptr);
  Buffer_Handle b = Buffer_create(4096, &Buffer_Attrs_DEFAULT);
  EXPECT_EQ(Sound_read(h, b), Dmai_EIO);
  EXPECT_EQ(Sound_read(h, b), Dmai_EIO);
  EXPECT_EQ(Sound_read(h, b), Dmai_EOK);  // the empty read: no bytes
  EXPECT_EQ(Buffer_getNumBytesUsed(b), 0);
  EXPECT_EQ(Sound_read(h, b), Dmai_EOK);
  EXPECT_EQ(Buffer_getNumBytesUsed(b), 4096);
  Buffer_delete(b);
  Sound_delete(h);

  root.write("/sim/faults", "open /dev/dsp ENODEV\n");
  EXPECT_EQ(Sound_create(&a), nullptr);
  root.write("/sim/faults", "open /dev/mixer ENODEV\n");
  EXPECT_EQ(Sound_create(&a), nullptr);
}

}  // namespace
