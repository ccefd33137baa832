// The audio thread run as the encoder runs it, on a temporary board root:
// each case starts the thread in a child process (the quit flag is
// process-wide and never cleared), watches what it prints and what it does
// to the board (receiver file, register commands, GPIO), then stops it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio_check.h"
#include "common/mono_clock.h"
#include "encode_vga_h264/audio_thread.h"
#include "encode_vga_h264/slave.h"
#include "libsrc/qel_mmnp.h"
#include "platform/sys/sim_device.h"

using namespace audio_test;

namespace {

struct ThreadConfig {
  int boardType = 3;
  int fromVideo = 0;
  int sampleRate = 44100;
  int bitRate = 128000;
  const char* engine = "encode";
  bool showPauses = false;  // each wait after an empty or failed read prints "pause <us>"
};

class AudioThread {
 public:
  AudioThread(const TempRoot& root, const ThreadConfig& cfg) : root_(root) {
    pid_ = fork();
    if (pid_ == 0) run_child(cfg);
  }
  ~AudioThread() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return root_.read("/out.log"); }
  // Polls the thread's output until `text` has appeared `times` times.
  bool wait_for(const std::string& text, int times = 1, int timeout_ms = 10000) const {
    int64_t end = qel_mono_ms() + timeout_ms;
    while (count_of(out(), text) < times) {
      if (qel_mono_ms() > end) return false;
      usleep(10000);
    }
    return true;
  }
  // Asks the child to set the quit flag (unless `ask` is false: the thread
  // must end by itself) and returns its exit status: 0 the thread ended in
  // order, 1 it failed, -1 no end in time.
  int stop(bool ask = true) {
    if (ask) root_.write("/stop", "");
    int64_t end = qel_mono_ms() + 10000;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (qel_mono_ms() > end) return -1;
      usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  [[noreturn]] void run_child(const ThreadConfig& cfg) {
    int fd = open(root_.p("/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setvbuf(stdout, nullptr, _IONBF, 0);
    Rendezvous_Handle init = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    Rendezvous_Handle cleanup = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    Pause_Handle pause = Pause_create(&Pause_Attrs_DEFAULT);
    Qel_Mmnp_Params mp{};
    mp.size = QEL_MMNP_PARAMS_SIZE;
    mp.network_type = 99;  // no sender: frames only go to the ring
    mp.audio_enable = 1;
    mp.audio_compress = 1;
    mp.samplerate = cfg.sampleRate;
    mp.bits = 16;
    mp.channels = 2;
    Qel_Mmnp_Object* q = qel_mmnp_create(&mp);
    AudioEnv env{};
    env.hRendezvousInit = init;
    env.hRendezvousCleanup = cleanup;
    env.hPauseProcess = pause;
    env.audioFromVideo = cfg.fromVideo;
    env.soundInput = 1;
    env.audioEncoder = "aacenc";
    env.engineName = cfg.engine;
    env.audioBitRate = cfg.bitRate;
    env.sampleRate = cfg.sampleRate;
    env.volume = 80;
    env.hQmn = q;
    env.boardType = cfg.boardType;
    if (cfg.showPauses)
      audio_read_pause = [](useconds_t us) {
        printf("pause %u\n", static_cast<unsigned>(us));
        usleep(us);
      };
    pthread_t t;
    if (pthread_create(&t, nullptr, audioThrFxn, &env) != 0) _exit(3);
    Rendezvous_meet(init);
    std::string stopFile = root_.p("/stop");
    while (!gblGetQuit() && access(stopFile.c_str(), F_OK) != 0) usleep(5000);
    gblSetQuit();
    Rendezvous_meet(cleanup);
    void* r = nullptr;
    pthread_join(t, &r);
    qel_mmnp_close(q);
    _exit(r == THREAD_SUCCESS ? 0 : 1);
  }

  const TempRoot& root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

const char* const kMreg[] = {"./mreg -m 0x01d02008 0x02300030 \n", "./mreg -m 0x01d0200C 0x80A10040 \n",
                             "./mreg -m 0x01d02008 0x02f10031 \n"};

// The register commands in actions.log, in order.
std::vector<std::string> mreg_commands(const TempRoot& root) {
  std::vector<std::string> cmds;
  std::string log = root.read("/sim/actions.log");
  for (size_t at = log.find("./mreg"); at != std::string::npos; at = log.find("./mreg", at + 1)) {
    size_t end = log.find('\n', at);
    cmds.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at + 1));
  }
  return cmds;
}

// Audio input select line: the GPIO driver's level when the board has it,
// else the thread must have said it could not set it (and gone on).
void expect_gpio30(const TempRoot& root, const AudioThread& t, int level) {
  if (sim_device_find("/dev/dm365_gpio")) {
    std::string g = root.read("/sim/gpio");
    ASSERT_GT(g.size(), 30u);
    EXPECT_EQ(g[30], static_cast<char>(level));
  } else {
    EXPECT_NE(t.out().find("cannot open /dev/dm365_gpio"), std::string::npos);
  }
}

struct RateCase {
  const char* name;
  int boardType, fromVideo;
  const char* procText;  // nullptr: no receiver file
  int sampleRate, bitRate;
  const char* created;     // the encoder's settings line
  const char* downsample;  // nullptr: none printed
};

class AudioRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(AudioRates, RateBitRateAndInputPath) {
  const RateCase c = GetParam();
  TempRoot root;
  const char* proc = c.boardType == 7 ? "/proc/gv7601/audio" : "/proc/adv7441/audio";
  if (c.procText) root.write(proc, c.procText);
  ThreadConfig cfg;
  cfg.boardType = c.boardType;
  cfg.fromVideo = c.fromVideo;
  cfg.sampleRate = c.sampleRate;
  cfg.bitRate = c.bitRate;
  AudioThread t(root, cfg);
  ASSERT_TRUE(t.wait_for(c.created)) << t.out();
  // Capture and encoding run: the codec's first frame is held back.
  ASSERT_TRUE(t.wait_for("audio:Warning, zero bytes audio encoded")) << t.out();
  EXPECT_EQ(t.stop(), 0) << t.out();

  std::string out = t.out();
  if (c.downsample)
    EXPECT_NE(out.find(c.downsample), std::string::npos) << out;
  else
    EXPECT_EQ(out.find("downsample"), std::string::npos) << out;
  if (c.procText) {
    std::string text = root.read(proc);
    ASSERT_EQ(text.size(), strlen(c.procText));  // rewritten in place, not appended to
    EXPECT_EQ(text[0], c.fromVideo ? '1' : '0');
    EXPECT_EQ(text.substr(1), std::string(c.procText + 1));
  } else {
    EXPECT_EQ(out.find("modify_audio_proc"), std::string::npos);
  }
  std::vector<std::string> cmds = mreg_commands(root);
  if (c.fromVideo) {
    ASSERT_EQ(cmds.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(cmds[i], kMreg[i]);
  } else {
    EXPECT_TRUE(cmds.empty());
  }
  expect_gpio30(root, t, c.fromVideo ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioRates,
    ::testing::Values(
        RateCase{"Embedded48000", 1, 1, "0 48000\n", 44100, 64000, "Aenc2:bitrate=96000,samplerate=48000,", nullptr},
        RateCase{"Embedded192000", 7, 1, "0 192000\n", 44100, 64000, "Aenc2:bitrate=64000,samplerate=32000,",
                 "audio: videoSampleRate=192000 , downsample = 6\n"},
        RateCase{"Embedded176400", 1, 1, "0 176400\n", 44100, 64000, "Aenc2:bitrate=96000,samplerate=44100,",
                 "audio: videoSampleRate=176400 , downsample = 4\n"},
        RateCase{"Line16000", 1, 0, "1 48000\n", 16000, 64000, "Aenc2:bitrate=32000,samplerate=16000,", nullptr},
        RateCase{"LineVgaBoard", 3, 0, nullptr, 44100, 128000, "Aenc2:bitrate=128000,samplerate=44100,", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioThread, WaitsForARateThenStarts) {
  TempRoot root;
  root.write("/proc/adv7441/audio", "1\n");  // too short to hold a rate
  ThreadConfig cfg;
  cfg.boardType = 1;
  cfg.fromVideo = 1;
  AudioThread t(root, cfg);
  ASSERT_TRUE(t.wait_for("audio samplerate 0 env->samplerate 0,so waiting... \n")) << t.out();
  root.write("/proc/adv7441/audio", "1 48000\n");
  ASSERT_TRUE(t.wait_for("Aenc2:bitrate=128000,samplerate=48000,")) << t.out();
  EXPECT_EQ(t.stop(), 0);
}

TEST(AudioThread, EncoderCreationIsRetriedUntilTheRateIsUsable) {
  TempRoot root;
  root.write("/proc/adv7441/audio", "1 50000\n");  // no AAC rate
  ThreadConfig cfg;
  cfg.boardType = 1;
  cfg.fromVideo = 1;
  AudioThread t(root, cfg);
  ASSERT_TRUE(t.wait_for("Failed to create audio encoder: aacenc", 3)) << t.out();
  EXPECT_EQ(t.out().find("sAttrs.rightGain"), std::string::npos);  // no device without an encoder
  root.write("/proc/adv7441/audio", "1 44100\n");
  ASSERT_TRUE(t.wait_for("Aenc2:bitrate=128000,samplerate=44100,")) << t.out();
  ASSERT_TRUE(t.wait_for("audio:Warning, zero bytes audio encoded")) << t.out();
  EXPECT_EQ(t.stop(), 0);
}

TEST(AudioThread, ReadFailuresAreCountedAndEmptyReadsSkipped) {
  TempRoot root;
  root.write("/sim/faults", "read /dev/dsp EIO 5\nempty /dev/dsp EIO 3\n");
  AudioThread t(root, ThreadConfig{});
  ASSERT_TRUE(t.wait_for("audio : failed to read buffer too many times!! ")) << t.out();
  ASSERT_TRUE(t.wait_for("audio:Warning, zero bytes audio encoded")) << t.out();
  EXPECT_EQ(t.stop(), 0);
  std::string out = t.out();
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(count_of(out, "read_failed_times=" + std::to_string(i) + "\n"), 1) << out;
    EXPECT_EQ(count_of(out, "fail=" + std::to_string(i + 1) + "\n\n\n"), 1) << out;
  }
  EXPECT_EQ(count_of(out, "read_failed_times=5"), 0) << out;  // counting started again
  EXPECT_EQ(count_of(out, "too many times"), 1);
  EXPECT_EQ(count_of(out, "sAttrs.rightGain"), 1);  // the device was kept
  EXPECT_LT(out.find("too many times"), out.find("zero bytes audio encoded"));
}

TEST(AudioThread, AFailingDeviceIsNotPolledFlatOut) {
  TempRoot root;
  root.write("/sim/faults", "read /dev/dsp EIO\n");  // every read fails at once
  ThreadConfig cfg;
  cfg.showPauses = true;
  AudioThread t(root, cfg);
  ASSERT_TRUE(t.wait_for("too many times", 2)) << t.out();
  EXPECT_EQ(t.stop(), 0);
  // Every failed read is followed by a pause of one frame (1024 samples at
  // 44100 Hz) before the next read.
  const std::string out = t.out();
  const std::string fail = "Failed to read audio buffer", pause = "pause 23219\n";
  int fails = 0;
  for (size_t at = out.find(fail); at != std::string::npos; at = out.find(fail, at + 1)) {
    const size_t next = out.find(fail, at + 1);
    if (next == std::string::npos) break;  // the last one may have been cut by the stop
    ++fails;
    const size_t p = out.find(pause, at);
    EXPECT_TRUE(p != std::string::npos && p < next) << "no pause after failed read " << fails << "\n" << out;
  }
  EXPECT_GE(fails, 9) << out;
}

TEST(AudioThread, EmbeddedRateChangeRebuildsTheChain) {
  TempRoot root;
  root.write("/proc/adv7441/audio", "1 48000\n");
  ThreadConfig cfg;
  cfg.boardType = 1;
  cfg.fromVideo = 1;
  AudioThread t(root, cfg);
  ASSERT_TRUE(t.wait_for("audio:Warning, zero bytes audio encoded")) << t.out();
  root.write("/proc/adv7441/audio", "1 44100\n");
  ASSERT_TRUE(t.wait_for("audio samplerate change from 48000 to 44100 \n")) << t.out();
  ASSERT_TRUE(t.wait_for("Aenc2:bitrate=128000,samplerate=44100,")) << t.out();
  ASSERT_TRUE(t.wait_for("audio:Warning, zero bytes audio encoded", 2)) << t.out();
  EXPECT_EQ(t.stop(), 0);
  std::string out = t.out();
  EXPECT_EQ(count_of(out, "audio: Get new value of envp->sampleRate = 44100\n"), 1);
  EXPECT_EQ(count_of(out, "sAttrs.rightGain = 160\n"), 2);
  std::vector<std::string> cmds = mreg_commands(root);
  ASSERT_EQ(cmds.size(), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(cmds[i], kMreg[i % 3]);
}

TEST(AudioThread, FatalFailuresStopTheEncoder) {
  struct Case {
    const char* engine;
    const char* faults;
    const char* line;
  } cases[] = {
      {"nosuch", "", "Failed to open codec engine nosuch\n"},
      {"encode", "open /dev/dsp ENODEV\n", "Failed to create audio device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempRoot root;
    root.write("/sim/faults", c.faults);
    ThreadConfig cfg;
    cfg.engine = c.engine;
    AudioThread t(root, cfg);
    // The thread sets the quit flag itself: the child ends without being asked.
    EXPECT_EQ(t.stop(false), 1) << t.out();
    EXPECT_NE(t.out().find(c.line), std::string::npos) << t.out();
  }
}

}  // namespace
