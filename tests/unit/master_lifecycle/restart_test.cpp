// The restart state machine of the main loop against a scripted child: what
// it signals, when it starts a new encoder, and the counters it keeps.
#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <vector>

#include "master/lifecycle.h"

namespace {

// Drives lifecycle_restart_pass one call at a time with g_engine_ops replaced by fakes, so no
// process is started or signalled and no real time passes. The fakes record their calls in the
// Script that g_script points to, and play the child by setting global_flag_e, which tells the
// state machine that the encoder has ended. The lifecycle variables are process-wide, so SetUp
// gives them known values first; tests that go through several cases call it again by hand and
// clear the script as well.
struct Script {
  std::vector<std::pair<pid_t, int>> kills;
  int starts = 0;
  pid_t next_pid = 1000;
  bool start_fails = false;
  bool ends_on_sigint = true;  // the child ends when told to
  bool reaped_blocking = false;
  std::int64_t clock_ms = 0;
  int paused_ms = 0;
};
Script* g_script;

pid_t fake_start(char* const*) {
  g_script->starts++;
  // The increment comes first, so the first successful start returns 1001 and differs from the
  // 1000 that SetUp puts in slave_pid.
  return g_script->start_fails ? -1 : ++g_script->next_pid;
}
int fake_kill(pid_t pid, int sig) {
  g_script->kills.push_back({pid, sig});
  // The end shows as soon as the signal is sent; with ends_on_sigint false the stop has to run
  // into its timeout.
  if (sig == SIGINT && g_script->ends_on_sigint) global_flag_e = 1;
  return 0;
}
void fake_pause(int ms) {
  // Pausing is what moves the clock, so a wait measured with fake_now comes to an end without real
  // delay.
  g_script->clock_ms += ms;
  g_script->paused_ms += ms;
}
void fake_reap_blocking(pid_t) {
  g_script->reaped_blocking = true;
  global_flag_e = 1;
}
std::int64_t fake_now() { return g_script->clock_ms; }

class RestartMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    saved_ = g_engine_ops;
    g_engine_ops = {fake_start, fake_kill, fake_pause, fake_reap_blocking, fake_now};
    slave_pid = 1000;
    global_flag_e = 0;
    child_status = 1;
    restart_times = 3;
    restart_flg = 0;
    restart_needed = 0;
    ml_.connect_flg = 0;
    ml_.dynamic_flg = 0;
  }
  void TearDown() override { g_engine_ops = saved_; }
  Script script_;
  EngineOps saved_;
  MainLoop ml_;
};

TEST_F(RestartMachine, APendingChangeWaitsForAQuietAcceptPeriod) {
  restart_flg = 2;
  restart_needed = 1;
  ml_.connect_flg = 1;  // a connection came in the last period
  lifecycle_restart_pass(&ml_);
  EXPECT_EQ(script_.starts, 0);
  EXPECT_TRUE(script_.kills.empty());
  EXPECT_EQ(restart_flg, 2);

  // The pass above left the request pending; with the flag cleared, the same request is now
  // carried out.
  ml_.connect_flg = 0;
  lifecycle_restart_pass(&ml_);
  ASSERT_EQ(script_.kills.size(), 1u);
  EXPECT_EQ(script_.kills[0], std::make_pair(pid_t{1000}, SIGINT));
  EXPECT_EQ(script_.starts, 1);
  EXPECT_EQ(slave_pid, 1001);
  EXPECT_EQ(child_status, 1);
  EXPECT_EQ(restart_times, 0);  // a requested restart starts the count again
  EXPECT_EQ(restart_flg, 0);
  EXPECT_EQ(restart_needed, 0);
  EXPECT_EQ(ml_.connect_flg, 1);
}

TEST_F(RestartMachine, LiveChangesAndRestartsInOneWindow) {
  // Of the four combinations, only dynamic 1 with needed 0 goes without a restart. The flags are
  // cleared in each case, so the next window starts from zero.
  const struct {
    const char* what;
    int dynamic, needed;
    bool restarts;
  } cases[] = {
      {"only a live change: saved, no restart", 1, 0, false},
      {"a live change after one that needs a restart", 1, 1, true},
      {"a change that needs a restart", 0, 1, true},
      {"a raised flag without either (discovery)", 0, 0, true},
  };
  for (const auto& c : cases) {
    SetUp();
    // SetUp leaves the script alone; without this, starts would add up over the rows and the next
    // pid would no longer be 1001.
    script_ = Script();
    restart_flg = 2;
    ml_.dynamic_flg = c.dynamic;
    restart_needed = c.needed;
    lifecycle_restart_pass(&ml_);
    EXPECT_EQ(script_.starts, c.restarts ? 1 : 0) << c.what;
    EXPECT_EQ(slave_pid, c.restarts ? 1001 : 1000) << c.what;
    EXPECT_EQ(restart_flg, 0) << c.what;
    EXPECT_EQ(ml_.dynamic_flg, 0) << c.what;
    EXPECT_EQ(restart_needed, 0) << c.what;
  }
}

TEST_F(RestartMachine, NoSignalWithoutAChildOfOurs) {
  // For kill, pid 0 means the caller's own process group and -1 every process it may signal, so
  // neither may reach it.
  for (int pid : {-1, 0}) {
    SetUp();
    script_ = Script();
    slave_pid = pid;  // after a failed start
    lifecycle_request_restart();
    lifecycle_restart_pass(&ml_);
    EXPECT_TRUE(script_.kills.empty()) << pid;
    EXPECT_EQ(script_.starts, 1) << pid;
  }
  // An encoder already reaped is not signalled either.
  SetUp();
  script_ = Script();
  global_flag_e = 1;
  lifecycle_request_restart();
  lifecycle_restart_pass(&ml_);
  EXPECT_TRUE(script_.kills.empty());
  EXPECT_EQ(script_.starts, 1);
}

TEST_F(RestartMachine, AStopThatTakesTooLongEndsWithSigkill) {
  script_.ends_on_sigint = false;
  lifecycle_request_restart();
  lifecycle_restart_pass(&ml_);
  ASSERT_EQ(script_.kills.size(), 2u);
  EXPECT_EQ(script_.kills[0].second, SIGINT);
  EXPECT_EQ(script_.kills[1], std::make_pair(pid_t{1000}, SIGKILL));
  EXPECT_TRUE(script_.reaped_blocking);
  // The pauses add up to the whole timeout, so SIGKILL does not come early.
  EXPECT_EQ(script_.paused_ms, lifecycle_stop_timeout_s() * 1000);
  EXPECT_EQ(script_.starts, 1);
  EXPECT_EQ(global_flag_e, 0);
}

TEST_F(RestartMachine, AnEncoderThatEndedByItselfComesBackAfterASecond) {
  global_flag_e = 1;
  child_status = 0;
  lifecycle_restart_pass(&ml_);
  EXPECT_EQ(script_.paused_ms, 1000);
  EXPECT_EQ(script_.starts, 1);
  // SetUp put the count at 3; an end nobody asked for adds one.
  EXPECT_EQ(restart_times, 4);
  EXPECT_EQ(child_status, 1);
  EXPECT_EQ(global_flag_e, 0);
  EXPECT_TRUE(script_.kills.empty());

  // After SIGUSR1 (an input change) the end is not counted.
  signalHandler(SIGUSR1);
  global_flag_e = 1;
  lifecycle_restart_pass(&ml_);
  EXPECT_EQ(restart_times, 4);
  EXPECT_EQ(slave_pid, 1002);

  // A failed start leaves the encoder down until the next requested restart.
  script_.start_fails = true;
  global_flag_e = 1;
  lifecycle_restart_pass(&ml_);
  EXPECT_EQ(slave_pid, -1);
  EXPECT_EQ(global_flag_e, 0);
  EXPECT_EQ(restart_times, 4);
  // The failed pass cleared global_flag_e, so this one has nothing to do: the three starts are the
  // first, the one after SIGUSR1 and the failed one.
  lifecycle_restart_pass(&ml_);
  EXPECT_EQ(script_.starts, 3);
}

}  // namespace
