// The main loop with real control connections: several tools send settings
// at once, each connection served by a thread of its own while the loop
// accepts and decides on the restart, as the supervisor runs. The flags they
// share (lifecycle.h, DialogArgs) cross threads here, which is what the
// thread-sanitizer run of the unit tests looks at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/mono_clock.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "common/status_records.h"
#include "master/lifecycle.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"
#include "master_control/control_request.h"
#include "support/joined_thread.h"
#include "support/temp_dir.h"

namespace {

struct Engine {
  std::mutex m;
  std::vector<std::pair<pid_t, int>> kills;
  std::atomic<int> starts{0};
};
Engine* g_engine;

pid_t fake_start(char* const*) { return 2000 + ++g_engine->starts; }
int fake_kill(pid_t pid, int sig) {
  {
    std::lock_guard<std::mutex> l(g_engine->m);
    g_engine->kills.push_back({pid, sig});
  }
  if (sig == SIGINT) global_flag_e = 1;  // the encoder ends when told to
  return 0;
}
void fake_pause(int) {}
void fake_reap_blocking(pid_t) { global_flag_e = 1; }

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool wait_until(const std::function<bool()>& done, int ms) {
  const int64_t end = qel_mono_ms() + ms;
  while (!done()) {
    if (qel_mono_ms() > end) return false;
    usleep(2000);
  }
  return true;
}

videosetting video_body(int kbps, int w, int h) {
  videosetting v{};
  v.size = 28;
  v.cbr = 1;
  v.framerate = 25;
  v.kbps = static_cast<std::uint16_t>(kbps);
  v.iinterval = 80;
  v.videowidth = w;
  v.videoheight = h;
  v.video = 1;
  return v;
}

class MainLoopWithClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(control_board_prepare());

    g_engine = &engine_;
    saved_ops_ = g_engine_ops;
    g_engine_ops = {fake_start, fake_kill, fake_pause, fake_reap_blocking, qel_mono_ms};
    slave_pid = 2000;
    global_flag_e = 0;
    child_status = 1;
    restart_times = 0;
    restart_flg = 0;
    restart_needed = 0;

    ml_.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ml_.listen_fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ml_.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ml_.listen_fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(ml_.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    g_engine_ops = saved_ops_;
    if (ml_.listen_fd >= 0) close(ml_.listen_fd);
    for (int fd : readers_) close(fd);
  }

  // The encoder's end of the FIFOs, so that live changes reach it.
  void open_readers() {
    for (const char* f : {"/dev/shm/fifo_m2s_video", "/dev/shm/fifo_m2s_dynamicset"}) {
      readers_.push_back(open(qel_path(f).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_GE(readers_.back(), 0);
    }
  }

  // One tool: connects, sends the request and reads the reply to its end.
  void client(const std::string& m) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size())) {
      char buf[512];
      while (recv(s, buf, sizeof buf, 0) > 0) {
      }
      replies_++;
    }
    close(s);
  }

  // Runs the loop's passes while `requests` go out from as many tools at once;
  // gives back once the loop has made `quiet_passes` passes after the last
  // connection's thread ended.
  void run(const std::vector<std::string>& requests, int quiet_passes) {
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    qeltest::JoinedThread loop([&] {
      while (!stop) {
        lifecycle_restart_pass(&ml_);
        lifecycle_accept_pass(&ml_);
        passes++;
      }
    });
    qeltest::StopOnExit stopper([&] { stop = true; });
    // The test's own threads (and a sanitizer's, which the first thread
    // creation starts).
    const int before = thread_count();
    {
      std::vector<std::unique_ptr<qeltest::JoinedThread>> tools;
      for (const std::string& m : requests)
        tools.push_back(std::make_unique<qeltest::JoinedThread>([this, m] { client(m); }));
    }
    ASSERT_EQ(replies_.load(), static_cast<int>(requests.size()));
    // The connections' threads are detached: they have ended when only the
    // test's own threads are left.
    ASSERT_TRUE(wait_until([&] { return thread_count() <= before; }, 10000));
    const int seen = passes;
    ASSERT_TRUE(wait_until([&] { return passes >= seen + quiet_passes; }, 20000));
  }

  Engine engine_;
  EngineOps saved_ops_;
  MainLoop ml_;
  int port_ = 0;
  std::vector<int> readers_;
  std::atomic<int> replies_{0};
  qeltest::BoardRoot root_{"qelloop"};
};

TEST_F(MainLoopWithClients, ChangesFromSeveralToolsAtOnceRestartTheEncoderOnce) {
  // New picture sizes need a restart; the loop restarts once the accept
  // period has been quiet, however many connections asked.
  run({msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1000, 640, 480)),
       msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1200, 1280, 720)),
       msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1400, 1920, 1080)),
       msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1600, 1024, 768))},
      3);
  EXPECT_EQ(engine_.starts.load(), 1);
  std::lock_guard<std::mutex> l(engine_.m);
  ASSERT_EQ(engine_.kills.size(), 1u);
  EXPECT_EQ(engine_.kills[0], std::make_pair(pid_t{2000}, SIGINT));
  EXPECT_EQ(slave_pid, 2001);
  EXPECT_EQ(restart_flg, 0);
  EXPECT_EQ(restart_needed, 0);
  EXPECT_EQ(access(qel_path(MASTER_CFG_SYSTEM2).c_str(), F_OK), 0);
}

TEST_F(MainLoopWithClients, LiveChangesFromSeveralToolsAreSavedWithoutARestart) {
  open_readers();
  run({msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1000, 0, 0)),
       msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1200, 0, 0)),
       msg_of(QEL_RQ_CH0_VIDEOSETTING, video_body(1400, 0, 0))},
      2);
  EXPECT_EQ(engine_.starts.load(), 0);
  EXPECT_TRUE(engine_.kills.empty());
  EXPECT_EQ(restart_flg, 0);
  EXPECT_EQ(ml_.dynamic_flg, 0);
  EXPECT_EQ(access(qel_path(MASTER_CFG_SYSTEM2).c_str(), F_OK), 0);
}

}  // namespace
