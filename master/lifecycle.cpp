#include "master/lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env_setting.h"
#include "common/err_line.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/url_mask.h"
#include "master/dialog.h"
#include "master/settings.h"

std::atomic<int> slave_pid{-1};
// Is 1 from the moment the encoder is found to have ended until the next start. Meanwhile
// slave_pid still holds the old number, which must not be signalled.
std::atomic<int> global_flag_e{0};
std::atomic<int> child_status{0};
// Goes up when the encoder is restarted after ending by itself, down on its SIGUSR1, and back to 0
// after a restart for new settings.
std::atomic<int> restart_times{0};
// The value 2 asks the restart pass to rebuild the arguments; the pass sets it back to 0.
std::atomic<int> restart_flg{0};
std::atomic<int> net_cfg_flg{0};
std::atomic<int> restart_needed{0};
int g_boardtype = 3;
std::uint8_t g_board_v2 = 0;

namespace {

// Relative, so the working directory must be the one that holds the encoder.
#define SLAVE_PROG "./qelEnc.slave"
#define MARKER_NAME "QEL_MASTER_PID"

// What the signal handler saw, reported by the main loop (no printf in a
// handler).
std::atomic<int> g_usr1_count{0};
std::atomic<bool> g_usr1_since_start{false};
std::atomic<int> g_end_pid{0};
std::atomic<int> g_end_status{0};
std::atomic<bool> g_end_pending{false};

sigset_t g_wait_mask;
bool g_wait_mask_set = false;

// The thread's mask with SIGCHLD and SIGUSR1 open: what the main loop's
// waits take signals under.
const sigset_t* wait_mask() {
  if (!g_wait_mask_set) {
    // With a null set this only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &g_wait_mask);
    sigdelset(&g_wait_mask, SIGCHLD);
    sigdelset(&g_wait_mask, SIGUSR1);
    g_wait_mask_set = true;
  }
  return &g_wait_mask;
}

// Also runs inside the signal handler, so it does nothing but store to atomics. g_end_pending is
// set after the pid and status, so report_signals finds both in place once it sees the flag.
void child_ended(pid_t pid, int status) {
  g_end_pid = pid;
  g_end_status = status;
  g_end_pending = true;
  global_flag_e = 1;
  child_status = 0;
}

pid_t real_start(char* const argv[]) { return start_engine(argv); }
// kill() takes 0 and negative numbers as process groups or as every process, so a pid left by a
// failed start must not get through.
int real_kill(pid_t pid, int sig) { return pid > 0 ? ::kill(pid, sig) : -1; }

// A signal cuts ppoll short, so the remaining time is computed again until the deadline. SIGCHLD
// is taken in this wait, which is how the stop loop learns that the encoder ended.
void real_pause_ms(int ms) {
  std::int64_t end = qel_mono_ms() + ms;
  for (;;) {
    std::int64_t left = end - qel_mono_ms();
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    ppoll(nullptr, 0, &ts, wait_mask());
  }
}

void real_reap_blocking(pid_t pid) {
  int st = 0;
  pid_t r;
  do r = waitpid(pid, &st, 0);
  while (r < 0 && errno == EINTR);
  // No such child means there is nothing left to wait for; it is marked ended without a status to
  // report.
  if (r == pid) child_ended(pid, st);
  else if (r < 0 && errno == ECHILD) global_flag_e = 1, child_status = 0;
}

std::int64_t real_now_ms() { return qel_mono_ms(); }

// Lines the handler left for the main loop.
void report_signals() {
  // Taking the count and zeroing it in one step loses no signal that arrives meanwhile.
  for (int n = g_usr1_count.exchange(0); n > 0; n--)
    printf("master: signal handle SIGUSR1, restart_times=%d\n", restart_times.load());
  if (g_end_pending.exchange(false)) {
    int st = g_end_status;
    if (WIFSIGNALED(st))
      printf("master: child pid %d ended by signal %d\n", g_end_pid.load(), WTERMSIG(st));
    else
      printf("master: child pid %d ended, exit status %d\n", g_end_pid.load(), WEXITSTATUS(st));
  }
  fflush(stdout);
}

void child_write(const char* s) {
  ssize_t r = write(STDOUT_FILENO, s, strlen(s));
  (void)r;
}

// Starts the encoder and stores its pid; SIGCHLD is blocked in the main
// thread here, so an encoder that ends at once is reaped only after its
// pid is stored.
void start_and_store(MainLoop* ml) {
  pid_t pid = g_engine_ops.start(ml->args.argv);
  // A failed start stores -1, which makes lifecycle_reap and signal_action ignore the encoder
  // until a later start succeeds.
  slave_pid = pid;
  g_usr1_since_start = false;
  if (pid > 0) child_status = 1;
}

}  // namespace

// The restart pass starts, signals, waits and reads the time through these pointers, so replacing
// them changes what it acts on.
EngineOps g_engine_ops = {real_start, real_kill, real_pause_ms, real_reap_blocking, real_now_ms};

void lifecycle_request_restart(void) {
  // Set before restart_flg: a pass that sees the 2 must also find the need for a restart, or with
  // dynamic_flg set it could clear the request without acting on it.
  restart_needed = 1;
  restart_flg = 2;
}

int lifecycle_stop_timeout_s(void) { return qel_env_int("QEL_SLAVE_STOP_TIMEOUT", 1, 3600, 10); }

int recreate_fpa(char* argv[], char slots[][FPP_SLOT_SIZE], char* line) {
  ScopedLock lock(&g_settings_lock);
  // The numbers in option order: -p -f -b -c -i -s -t -v -a -l -g -w -h, then -n.
  const int values[14] = {g_port,  g_framerate, g_kbps, g_cbr, g_iinterval, g_audio_hz,
                          g_audio_kbps, g_video, g_audio, g_lum, g_volume, g_videowidth, g_videoheight,
                          g_netsendtype};
  char num[14][8];
  for (int i = 0; i < 14; i++) snprintf(num[i], sizeof num[i], "%d", values[i]);
  char ip[sizeof g_ip + 1], resolution[sizeof g_resolution + 1];
  snprintf(ip, sizeof ip, "%.*s", static_cast<int>(sizeof g_ip), g_ip);
  snprintf(resolution, sizeof resolution, "%.*s", static_cast<int>(sizeof g_resolution), g_resolution);
  // The URL goes on the command line with its secrets masked, as in the log:
  // every user of the host can read a process's command line, and the
  // encoder takes its URL from the settings file, never from -u.
  std::string masked = qel_mask_url(std::string(g_netext.url, strnlen(g_netext.url, sizeof g_netext.url)).c_str());
  std::string url = "\"" + masked + "\"";
  const char* tokens[NUM_FPP] = {
      "qelEnc.slave", "-d", ip,      "-p", num[0],  "-f", num[1],  "-b", num[2],     "-c", num[3],  "-i",
      num[4],         "-s", num[5],  "-t", num[6],  "-v", num[7],  "-a", num[8],     "-l", num[9],  "-g",
      num[10],        "-w", num[11], "-h", num[12], "-r", resolution, "-n", num[13], "-u", url.c_str()};
  // The text the log shows, cut to its 255 characters.
  std::string text;
  for (int i = 0; i < NUM_FPP; i++) {
    if (i) text += ' ';
    text += tokens[i];
  }
  snprintf(line, FPP_LINE_SIZE, "%.*s", FPP_LINE_SIZE - 1, text.c_str());
  QEL_INFO("old_conf_len=%d, url=%s\n", static_cast<int>(strlen(line)), masked.c_str());
  QEL_INFO("check argv :%s\n", line);
  int rc = 0;
  for (int i = 0; i < NUM_FPP; i++) {
    if (!tokens[i][0] && rc == 0) {
      printf("[Warning] recreate:i=%d, NUM_FPP=%d\n", i, NUM_FPP);
      rc = -1;
    }
    snprintf(slots[i], FPP_SLOT_SIZE, "%s", tokens[i]);
    argv[i] = slots[i];
  }
  argv[NUM_FPP] = nullptr;
  fflush(stdout);
  return rc;
}

pid_t start_engine(char* const argv[]) {
  QEL_INFO("fpa[PROG_NAME] %p %s\n", static_cast<const void*>(argv[PROG_NAME]), argv[PROG_NAME]);
  QEL_INFO("fpa[TARGET_IP_VALUE] %p %s\n", static_cast<const void*>(argv[TARGET_IP_VALUE]), argv[TARGET_IP_VALUE]);
  QEL_INFO("fpa[URL] %p %s\n", static_cast<const void*>(argv[URL]), argv[URL]);
  QEL_INFO("fpa[URL_VALUE] %p %s\n", static_cast<const void*>(argv[URL_VALUE]), argv[URL_VALUE]);
  QEL_INFO("fpa[NUM_FPP] %p\n", static_cast<const void*>(argv[NUM_FPP]));
  // Everything the child needs is decided here: after fork it may only make
  // async-signal-safe calls (other threads may hold stdio's locks).
  const char* need[2] = {nullptr, nullptr};
  int nettype;
  {
    ScopedLock lock(&g_settings_lock);
    nettype = g_netsendtype;
  }
  switch (nettype) {
    case NETSEND_TCP: need[0] = "./qelEnc.tcp"; break;
    case NETSEND_C1: need[0] = "./qelEnc.c1"; break;
    case NETSEND_RTSP: need[0] = "/usr/lib/libstdc++.so.6"; need[1] = "./qelEnc.rtsp"; break;
    case NETSEND_RTMP: need[0] = "./qelEnc.rtmp"; break;
    default: break;
  }
  // The board's library is looked for under the board's root; the others
  // lie in the application directory, the working directory.
  const std::string lib = qel_path("/usr/lib/libstdc++.so.6");
  const char* check[2] = {need[0], need[1]};
  if (nettype == NETSEND_RTSP) check[0] = lib.c_str();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    QEL_ERR("fork failed!\n");
    return -1;
  }
  if (pid > 0) return pid;

  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGCHLD, SIGUSR1, SIGPIPE, SIGINT, SIGTERM}) sigaction(sig, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing but the standard descriptors reaches the encoder.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int i = 0; i < 2; i++)
    if (need[i] && access(check[i], F_OK) != 0) {
      child_write("no file:");
      child_write(need[i]);
      child_write("\n");
    }
  child_write("slave_name:" SLAVE_PROG "\n\n");
  execv(SLAVE_PROG, argv);
  const char* why = strerrordesc_np(errno);
  child_write("fork failed:");
  child_write(why ? why : "unknown error");
  child_write("\n");
  _exit(127);
}

void lifecycle_reap(void) {
  pid_t pid = slave_pid;
  // Once reaped, the number may belong to another process, so it is not waited for again. Waiting
  // for this one pid leaves the exit status of other children alone.
  if (pid <= 0 || global_flag_e) return;
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) == pid) child_ended(pid, st);
}

void signalHandler(int sig) {
  // The handler may interrupt code that is about to read errno.
  int saved = errno;
  if (sig == SIGCHLD) {
    lifecycle_reap();
  } else if (sig == SIGUSR1) {
    // Offsets the increment that follows when the encoder ends and is restarted, so an announced
    // input change leaves the count as it was.
    restart_times--;
    g_usr1_count++;
    g_usr1_since_start = true;
  }
  errno = saved;
}

int lifecycle_block_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  // The cached mask is dropped and taken anew from the calling thread, which should be the main
  // loop's. Threads created later inherit the block, so the two signals are delivered in that
  // loop's waits.
  g_wait_mask_set = false;
  wait_mask();
  return 0;
}

namespace {
// SIGUSR1 counts only when our encoder sent it: another process's signal
// must not change the restart count.
void signal_action(int sig, siginfo_t* info, void*) {
  if (sig == SIGUSR1 && (!info || info->si_pid != slave_pid.load() || slave_pid.load() <= 0)) return;
  signalHandler(sig);
}
}  // namespace

int lifecycle_signals_init(void) {
  // Blocked before the handlers are installed, so neither runs before the first wait.
  if (lifecycle_block_signals() != 0) return -1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = signal_action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  if (sigaction(SIGCHLD, &sa, nullptr) != 0 || sigaction(SIGUSR1, &sa, nullptr) != 0) return -1;
  return 0;
}

void lifecycle_mark_environment(void) {
  char pid[16];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  // Replaces a marker inherited from outside. It must be set before other programs are started,
  // since they get it through their environment.
  setenv(MARKER_NAME, pid, 1);
}

namespace {

// True when /proc/<pid> is a process this supervisor started: its parent,
// or the marker with our pid in its environment (inherited through shells
// and daemons that detach themselves).
bool started_by_us(const std::string& dir) {
  char stat[512];
  int fd = open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  const char* close_paren = strrchr(stat, ')');
  int ppid = -1;
  char state;
  if (close_paren && sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) return true;

  // A process that detached itself has another parent by now, but it keeps the environment it was
  // started with.
  std::string want = std::string(MARKER_NAME "=") + std::to_string(getpid());
  fd = open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[4096];
  while (env.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) > 0) env.append(buf, n);
  close(fd);
  for (size_t pos = 0; pos < env.size();) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    // The whole entry must be equal, so pid 12 does not match a marker with 123.
    if (env.compare(pos, end - pos, want) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Sends SIGTERM to processes of this supervisor whose command line begins with cmd, so "./qelEnc"
// also matches "./qelEnc.slave". The result counts signals sent, not processes that have ended.
int killname(const char* cmd) {
  if (!cmd) {
    printf("[E]killname param invalid, cmd=%p\n", static_cast<const void*>(cmd));
    return -1;
  }
  DIR* d = opendir("/proc");
  if (!d) return 0;
  int count = 0;
  size_t len = strlen(cmd);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string path = dir + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      printf("<w>open [c]%s failed!:%s\n", path.c_str(), strerror(errno));
      continue;
    }
    char text[257];
    ssize_t n = read(fd, text, 256);
    close(fd);
    // An empty command line, as kernel threads have, is skipped. Arguments are parted by zero
    // bytes, so a cmd with a blank does not match across two of them.
    if (n <= 0 || static_cast<size_t>(n) < len || memcmp(text, cmd, len) != 0) continue;
    path = dir + "/stat";
    FILE* fp = fopen(path.c_str(), "re");
    if (!fp) {
      printf("<w>open [s]%s failed!:%s\n", path.c_str(), strerror(errno));
      continue;
    }
    int pid = 0;
    int got = fscanf(fp, "%d", &pid);
    fclose(fp);
    if (got != 1 || pid <= 0 || pid == getpid() || !started_by_us(dir)) continue;
    if (::kill(pid, SIGTERM) == 0) {
      printf("kill pid[%d] success!\n", pid);
      count++;
    } else {
      printf("<w>kill pid[%d] failed!:%s\n", pid, strerror(errno));
    }
  }
  closedir(d);
  fflush(stdout);
  return count;
}

void lifecycle_restart_pass(MainLoop* ml) {
  // Done first, so an encoder that has already ended is not sent a stop signal below.
  lifecycle_reap();
  report_signals();
  if (restart_flg == 2) {
    if (recreate_fpa(ml->args.argv, ml->args.slot, ml->args.line) == -1) QEL_ERR("recreate_fpa failed\n");
    bool restart = false;
    {
      ScopedLock lock(&ml->mutex);
      // While a connection counts as recent, restart_flg stays 2 and the next pass builds the
      // arguments again, so a series of changes ends in one restart.
      if (ml->connect_flg == 0) {
        // Cleared before the restart: a change that arrives while it runs
        // asks for another one.
        restart = restart_needed.exchange(0) || !ml->dynamic_flg;
        // If dynamic_flg was set and no restart was needed, the encoder keeps running and the new
        // arguments wait for its next start.
        ml->dynamic_flg = 0;
        restart_flg = 0;
      }
    }
    if (restart) {
      printf("master: restart child: settings changed\n");
      pid_t pid = slave_pid;
      // Only an encoder that is ours and not yet reaped is signalled: after
      // a failed start there is nothing to stop.
      if (global_flag_e == 0 && pid > 0) {
        // SIGINT lets the encoder finish in its own way; SIGKILL follows only after the time
        // limit.
        g_engine_ops.kill(pid, SIGINT);
        child_status = 0;
        std::int64_t t0 = g_engine_ops.now_ms();
        int limit_ms = lifecycle_stop_timeout_s() * 1000;
        // The flag changes when SIGCHLD is taken during pause_ms. With the default limit of 10 s
        // the loop looks about once a second and kills at the tenth.
        while (global_flag_e == 0) {
          printf("waiting ........global_flag_e = %d\n", global_flag_e.load());
          fflush(stdout);
          if (g_engine_ops.now_ms() - t0 >= limit_ms) {
            printf("<w>master: child pid %d did not end within %d s, SIGKILL\n", static_cast<int>(pid),
                   limit_ms / 1000);
            g_engine_ops.kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends; it also collects the exit status before
            // a new encoder starts.
            g_engine_ops.reap_blocking(pid);
            break;
          }
          g_engine_ops.pause_ms(1000);
        }
        report_signals();
      }
      // Left at 1, it would lead this same pass into the block below and start a second encoder.
      global_flag_e = 0;
      printf("Master:restart child : %s \n", ml->args.line);
      start_and_store(ml);
      if (slave_pid > 0) restart_times = 0;
      printf("master: child restarted, pid %d, restart_times=%d\n", slave_pid.load(), restart_times.load());
      ScopedLock lock(&ml->mutex);
      // Treated like a fresh connection, so a further change of settings waits for a quiet accept
      // period before the new encoder is stopped.
      ml->connect_flg = 1;
      ml->last_connect_ms = g_engine_ops.now_ms();
    }
  }
  if (global_flag_e == 1) {
    printf("master: restart child in 1 s: it ended by itself%s\n",
           g_usr1_since_start ? " after announcing an input change (SIGUSR1)" : "");
    fflush(stdout);
    // Keeps an encoder that ends right after its start from being restarted in a tight loop.
    g_engine_ops.pause_ms(1000);
    global_flag_e = 0;
    start_and_store(ml);
    if (slave_pid > 0) restart_times++;
    printf("master: child restarted, pid %d, restart_times=%d\n", slave_pid.load(), restart_times.load());
  }
  fflush(stdout);
}

void lifecycle_accept_pass(MainLoop* ml) {
  // This wait of up to 2 s is also where the loop takes its signals; one that arrives returns
  // control early, so an ended encoder is replaced without delay.
  pollfd p{ml->listen_fd, POLLIN, 0};
  timespec ts{2, 0};
  int r = ppoll(&p, 1, &ts, wait_mask());
  int fd = -1;
  if (r > 0) fd = accept4(ml->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::int64_t now = g_engine_ops.now_ms();
  if (fd < 0) {
    // A time-out, or a signal that cut the wait short: the accept period
    // counts as quiet only once 2 s have passed since the last connection.
    ScopedLock lock(&ml->mutex);
    if (r == 0 || now - ml->last_connect_ms >= 2000) ml->connect_flg = 0;
    return;
  }
  {
    ScopedLock lock(&ml->mutex);
    // Set before the thread exists, so the next restart pass already holds back while the dialog
    // begins.
    ml->connect_flg = 1;
    ml->last_connect_ms = now;
  }
  // Each thread gets a block of its own: the descriptor of its connection
  // and the shared flags.
  DialogArgs* args = new DialogArgs{fd,        &net_cfg_flg,     &restart_flg,  &serial_flg, &ml->connect_flg,
                                    &ml->dynamic_flg, &ml->save_status, &ml->mutex, &restart_needed};
  pthread_t t;
  // Once the thread runs, the descriptor and the block are left to it. On failure nobody else has
  // them, so both are released here.
  if (pthread_create(&t, nullptr, dialog_service, args) != 0) {
    printf("<Warning> Create thread for dialog_service failed!");
    fflush(stdout);
    close(fd);
    delete args;
  }
}

// The first start uses the arguments as they stand, so ml->args must have been filled beforehand.
void lifecycle_start(MainLoop* ml) { start_and_store(ml); }

void lifecycle_run(MainLoop* ml) {
  // Never returns. The two passes share one thread, so no connection is accepted while an encoder
  // is being stopped.
  for (;;) {
    lifecycle_restart_pass(ml);
    lifecycle_accept_pass(ml);
  }
}
