// The encoder's argument vector, and real children started as
// ./qelEnc.slave: what they inherit, how they are reaped and stopped, and
// which processes killname may end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/mono_clock.h"
#include "master/lifecycle.h"
#include "master/settings.h"
#include "support/temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls cond every 10 ms until it holds or 20 s pass.
template <class F>
bool eventually(F cond) {
  std::int64_t end = qel_mono_ms() + 20000;
  while (!cond()) {
    if (qel_mono_ms() > end) return false;
    usleep(10000);
  }
  return true;
}

TEST(CommandLine, ThirtyFiveTokensFromTheValues) {
  settings_record r;
  settings_defaults(&r);
  settings_to_globals(&r);
  snprintf(g_ip, sizeof g_ip, "10.0.0.9 -b 1");  // a value with blanks stays one token
  snprintf(g_netext.url, sizeof g_netext.url, "rtmp://h/live/a b -r SVGA");
  g_kbps = 4000;
  g_netsendtype = NETSEND_RTMP;
  SlaveArgv a;
  ASSERT_EQ(recreate_fpa(a.argv, a.slot, a.line), 0);
  const char* want[NUM_FPP] = {"qelEnc.slave", "-d", "10.0.0.9 -b 1", "-p", "0", "-f", "25", "-b", "4000",
                               "-c", "1", "-i", "80", "-s", "44100", "-t", "128", "-v", "1", "-a", "1",
                               "-l", "20", "-g", "80", "-w", "0", "-h", "0", "-r", "XGA", "-n", "6", "-u",
                               "\"rtmp://h/live/****\""};
  for (int i = 0; i < NUM_FPP; i++) EXPECT_STREQ(a.argv[i], want[i]) << i;
  EXPECT_EQ(a.argv[NUM_FPP], nullptr);
  // The stream key is masked in the log line as in the command line, which
  // every user of the host can read.
  EXPECT_EQ(std::string(a.line).find("a b -r SVGA"), std::string::npos);

  // The longest URL fits its slot whole, in quotes.
  memset(g_netext.url, 'u', sizeof g_netext.url - 1);
  g_netext.url[sizeof g_netext.url - 1] = 0;
  ASSERT_EQ(recreate_fpa(a.argv, a.slot, a.line), 0);
  EXPECT_EQ(std::string(a.argv[URL_VALUE]), "\"" + std::string(127, 'u') + "\"");
  EXPECT_LT(strlen(a.line), static_cast<size_t>(FPP_LINE_SIZE));

  // An empty value is reported and passed empty: later options keep their places.
  g_ip[0] = 0;
  EXPECT_EQ(recreate_fpa(a.argv, a.slot, a.line), -1);
  EXPECT_STREQ(a.argv[TARGET_IP_VALUE], "");
  EXPECT_STREQ(a.argv[3], "-p");
  EXPECT_STREQ(a.argv[URL], "-u");
}

class RealChild : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<qeltest::TempDir>("qelchild");
    dir_ = tmp_->path();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(lifecycle_signals_init(), 0);
    slave_pid = -1;
    global_flag_e = 0;
    settings_record r;
    settings_defaults(&r);
    settings_to_globals(&r);
    ASSERT_EQ(recreate_fpa(args_.argv, args_.slot, args_.line), 0);
  }
  void TearDown() override {
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE();
    tmp_.reset();
  }
  void write_slave(const std::string& script) {
    std::string path = dir_ + "/qelEnc.slave";
    FILE* fp = fopen(path.c_str(), "w");
    fputs(("#!/bin/sh\n" + script).c_str(), fp);
    fclose(fp);
    chmod(path.c_str(), 0755);
  }
  // Lets the main loop's handler run until the child has been reaped.
  bool reaped() {
    return eventually([] {
      lifecycle_restart_pass_wait_only();
      return global_flag_e == 1;
    });
  }
  static void lifecycle_restart_pass_wait_only() { g_engine_ops.pause_ms(10); }
  std::unique_ptr<qeltest::TempDir> tmp_;
  std::string dir_, old_cwd_;
  SlaveArgv args_;
};

TEST_F(RealChild, StartsWithNothingInheritedButItsArguments) {
  // A descriptor the supervisor holds (as it holds 4010) and blocked signals.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int leaky = dup(sv[0]);  // even one opened without close-on-exec stays behind
  // The signal state first, with builtins only: a shell waiting for a
  // command of its own blocks signals meanwhile.
  write_slave("while read k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status > sig\n"
              "echo $# > args; for a in \"$@\"; do echo \"$a\"; done >> args\n"
              "for f in /proc/$$/fd/*; do readlink $f; done > fds\n");
  pid_t pid = start_engine(args_.argv);
  ASSERT_GT(pid, 0);
  slave_pid = pid;
  ASSERT_TRUE(reaped());
  std::string args = slurp(dir_ + "/args");
  EXPECT_EQ(args.substr(0, 3), "34\n");  // argv[0] plus 34 arguments
  EXPECT_NE(args.find("\n\"Unset\"\n"), std::string::npos);
  // The shell's own descriptors only: no socket reached it.
  std::string fds = slurp(dir_ + "/fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  std::string sig = slurp(dir_ + "/sig");
  EXPECT_NE(sig.find("SigBlk: 0000000000000000"), std::string::npos) << sig;
  EXPECT_NE(sig.find("SigIgn: 0000000000000000"), std::string::npos) << sig;
  close(leaky);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(RealChild, AMissingProgramEndsTheChildAtOnce) {
  pid_t pid = start_engine(args_.argv);  // no ./qelEnc.slave in this directory
  ASSERT_GT(pid, 0);
  slave_pid = pid;
  EXPECT_TRUE(reaped());
  EXPECT_EQ(child_status, 0);
}

TEST_F(RealChild, AChildThatIgnoresSigintIsKilledAfterTheStopTime) {
  setenv("QEL_SLAVE_STOP_TIMEOUT", "1", 1);
  write_slave("trap '' INT\necho up > up\nwhile :; do sleep 0.05; done\n");
  MainLoop ml;
  memcpy(&ml.args, &args_, sizeof args_);
  for (int i = 0; i <= NUM_FPP; i++) ml.args.argv[i] = i < NUM_FPP ? ml.args.slot[i] : nullptr;
  lifecycle_start(&ml);
  pid_t first = slave_pid;
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return access((dir_ + "/up").c_str(), F_OK) == 0; }));
  ml.connect_flg = 0;
  lifecycle_request_restart();
  lifecycle_restart_pass(&ml);
  EXPECT_NE(slave_pid, first);
  EXPECT_EQ(kill(first, 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
  // The second child is stopped the same way.
  kill(slave_pid, SIGKILL);
  EXPECT_TRUE(reaped());
  unsetenv("QEL_SLAVE_STOP_TIMEOUT");
}

TEST_F(RealChild, KillnameEndsOnlyWhatThisProcessStarted) {
  // A program with a name of its own, started three ways.
  std::string prog = dir_ + "/qelkillnametest";
  ASSERT_EQ(symlink("/bin/sleep", prog.c_str()), 0);
  lifecycle_mark_environment();
  pid_t direct = fork();
  if (direct == 0) {
    execl(prog.c_str(), prog.c_str(), "100", (char*)nullptr);
    _exit(1);
  }
  // Detached through a shell (like a DHCP client that backgrounds itself):
  // once with our environment, once with a clean one (not ours).
  std::string cmd = "cd " + dir_ + " && (" + prog + " 101 & echo $! > ours) && (env -i " + prog +
                    " 102 & echo $! > foreign)";
  ASSERT_EQ(system(cmd.c_str()), 0);
  pid_t ours = std::stoi(slurp(dir_ + "/ours"));
  pid_t foreign = std::stoi(slurp(dir_ + "/foreign"));
  ASSERT_TRUE(eventually([&] {
    return slurp("/proc/" + std::to_string(foreign) + "/cmdline").rfind(prog, 0) == 0 &&
           slurp("/proc/" + std::to_string(ours) + "/cmdline").rfind(prog, 0) == 0 &&
           slurp("/proc/" + std::to_string(direct) + "/cmdline").rfind(prog, 0) == 0;
  }));

  EXPECT_EQ(killname("no-such-program-name"), 0);
  EXPECT_EQ(killname(nullptr), -1);
  EXPECT_EQ(killname(prog.c_str()), 2);
  int st;
  EXPECT_EQ(waitpid(direct, &st, 0), direct);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_TRUE(eventually([&] { return kill(ours, 0) != 0; }));
  EXPECT_EQ(kill(foreign, 0), 0);  // still running
  kill(foreign, SIGKILL);
}

}  // namespace
