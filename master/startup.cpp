#include "master/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/board_type.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/slave_info.h"
#include "common/status_records.h"
#include "common/unique_fd.h"
#include "master/net_cfg.h"
#include "master/discovery.h"
#include "master/monitor.h"
#include "master/poweron.h"
#include "master/provision.h"
#include "master/serial_passthrough.h"
#include "master/settings.h"
#include "master/status.h"
#include "platform/sys/rt_sched.h"

namespace {

// The board type as the monitor and serial threads receive it.
int g_thread_boardtype = 3;

// Reads errno, so it has to follow the failed call before anything else can change it.
void print_errno(const char* text) { printf("%s:%s\n", text, strerror(errno)); }

void make_dir(const char* path, mode_t mode, const char* missing, const char* failed) {
  std::string p = qel_path(path);
  // An existing path is left as it is, mode included. Otherwise the errno from access is printed
  // first, before mkdir can replace it.
  if (access(p.c_str(), F_OK) == 0) return;
  print_errno(missing);
  if (mkdir(p.c_str(), mode) != 0) print_errno(failed);
}

void make_fifo(const char* path, mode_t mode, const char* failed) {
  // EEXIST is not an error: a FIFO already there is used again, with its mode unchanged.
  if (mkfifo(qel_path(path).c_str(), mode) != 0 && errno != EEXIST) print_errno(failed);
}

void make_fifos() {
  static const struct {
    const char* path;
    const char* failed;
  } rw[] = {
      {"/dev/shm/fifo_m2s_main", "mkfifo of main failed"},
      {"/dev/shm/fifo_m2s_capture", "mkfifo of capture failed"},
      {"/dev/shm/fifo_m2s_video", "mkfifo of video failed"},
      {"/dev/shm/fifo_m2s_resize", "mkfifo of resize failed"},
      {"/dev/shm/fifo_m2s_writer", "mkfifo of writer failed"},
      {"/dev/shm/fifo_m2s_audio", "mkfifo of audio failed"},
      {"/dev/shm/fifo_m2s_speech", "mkfifo of speech failed"},
      {"/dev/shm/fifo_m2s_udp", "mkfifo of udp failed"},
      {"/dev/shm/fifo_m2s_tcp", "mkfifo of tcp failed"},
      {"/dev/shm/fifo_m2s_demand", "mkfifo of demand failed"},
      {"/dev/shm/fifo_m2s_save", "mkfifo of save failed"},
  },
    ro[] = {
        {"/dev/shm/fifo_m2s_dynamicset", "mkfifo of net"},
        {"/dev/shm/info2master", "mkfifo of info2master"},
        {"/dev/shm/fifo_m2s_slave_status", "mkfifo of m2s_slave_status"},
        {"/dev/shm/fifo_s2m_slave_status", "mkfifo of s2m_slave_status"},
    };
  // The umask is applied to these modes: with a umask of 022, 0666 becomes 0644.
  for (const auto& f : rw) make_fifo(f.path, 0666, f.failed);
  for (const auto& f : ro) make_fifo(f.path, 0644, f.failed);
}

// A service thread; the real-time ones fall back to default attributes
// when the system refuses the policy. The result is checked.
void start_thread(const char* name, void* (*fn)(void*), void* arg, int prio_below_max) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_t* use = nullptr;
  // A negative value asks for default attributes. From 0 up it is the distance below the highest
  // FIFO priority: where that is 99, 0 gives 99 and 1 gives 98.
  if (prio_below_max >= 0) {
    if (pthread_attr_init(&attr) != 0) {
      QEL_ERR("Failed to initialize thread attrs");
    } else {
      use = &attr;
      sched_param sp;
      memset(&sp, 0, sizeof sp);
      sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - prio_below_max;
      // Without explicit scheduling the new thread would inherit its creator's policy, and the
      // policy and priority set below would be ignored.
      if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0) {
        QEL_ERR("Failed to set schedule inheritance attribute");
        // A failed step drops the attributes as a whole, so the thread starts with defaults and
        // not with a half-set policy.
        use = nullptr;
      } else if (pthread_attr_setschedpolicy(&attr, SCHED_FIFO) != 0) {
        QEL_ERR("Failed to set FIFO scheduling policy");
        use = nullptr;
      } else if (pthread_attr_setschedparam(&attr, &sp) != 0) {
        QEL_ERR("Failed to set scheduler parameters\n");
        use = nullptr;
      }
    }
  }
  int r = qel_thread_create(&t, use, fn, arg);
  if (prio_below_max >= 0) pthread_attr_destroy(&attr);
  if (r != 0) {
    // The error arrives as a return value, so it is copied into errno before the report is made.
    errno = r;
    QEL_ERR("create %s thread failed", name);
  }
}

}  // namespace

int startup_control_socket(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    perror("socket");
    return -1;
  }
  int one = 1;
  // Lets the port be bound again while connections of an earlier run are in TIME_WAIT. The socket
  // can work without it, so a failure is only logged.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) perror("setsockopt reuse");
  timeval tv{2, 0};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) perror("setsockopt timeout");
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    return -1;
  }
  if (listen(fd.get(), 10) != 0) {
    perror("listen");
    return -1;
  }
  return fd.release();
}

int startup_copy_resolv_conf(void) {
  const char* src = "/etc/resolv.conf.old";
  const char* dst = "/mnt/apps/configFile/resolv.conf";
  std::string to = qel_path(dst);
  if (access(to.c_str(), F_OK) == 0) return 0;
  printf("[master]: dns file not exist, copy it from /etc/");
  printf("[master]: do cmd cp %s %s \n\n", src, dst);
  fflush(stdout);
  UniqueFd in(open(qel_path(src).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    QEL_ERR("open %s failed", src);
    return -1;
  }
  int r = atomic_file_copy(in.get(), to, 0644);
  if (r == ATOMIC_FILE_NO_TEMP) {
    QEL_ERR("create %s failed", dst);
    return -1;
  }
  if (r != 0) {
    QEL_ERR("copy %s to %s failed", src, dst);
    return -1;
  }
  return 0;
}

void startup_sweep_temporaries(const char* appdir) {
  for (const char* dir : {"/mnt/apps/configFile/", appdir}) {
    int n = atomic_file_sweep(qel_path(dir));
    if (n > 0) printf("[master]: removed %d unfinished temporary file(s) in %s\n", n, dir);
  }
}

int startup_read_save_enable(void) {
  FILE* fp = fopen(qel_path("/mnt/apps/configFile/save.config").c_str(), "re");
  // A missing file means 0, whereas a file without a SAVE_ENABLE line gives the 1 set below.
  if (!fp) return 0;
  char line[128];
  int value = 1;
  bool found = false;
  // The first matching line decides, and its number is returned unchanged: SAVE_ENABLE:2 gives 2.
  while (!found && fgets(line, sizeof line, fp)) {
    int v;
    if (sscanf(line, "SAVE_ENABLE:%d", &v) == 1) {
      value = v;
      found = true;
    }
  }
  fclose(fp);
  if (!found) printf("master: load old saveopt params, save_enable=1 default");
  return value;
}

void master_startup(MainLoop* ml) {
  // 1. The control socket first: without it the supervisor cannot be reached.
  ml->listen_fd = startup_control_socket(MASTER_CONTROL_PORT);
  if (ml->listen_fd < 0) {
    printf("master main():socket create failed! so exit!!!! ");
    fflush(stdout);
    exit(1);
  }
  // 2. Board type.
  g_boardtype = get_boardtype();
  g_thread_boardtype = g_boardtype;
  // 3. Directories.
  bool dm8107 = g_boardtype == 11 || g_boardtype == 20;
  const char* appdir = dm8107 ? "/mnt/apps/dm8107_t460/" : "/mnt/apps/dm365_encode/";
  make_dir("/mnt/apps/", 0777, "<w>/mnt/apps DIR is not access", "[E]mkdir for /mnt/apps failed");
  make_dir("/mnt/apps/configFile/", 0777, "<w>configFile DIR is not access", "[E]mkdir for configFile failed");
  make_dir(appdir, 0777, "<w>configFile DIR is not access", "[E]mkdir for configFile failed");
  make_dir((std::string(appdir) + "fifodir/").c_str(), 0666, "<w>FIFODIR is not access",
           "[E]mkdir for FIFODIR failed");
  // What a save cut short (a kill or a power cut) left beside the board's
  // files; nothing else writes these directories before the encoder starts.
  startup_sweep_temporaries(appdir);
  // 4. FIFOs.
  make_fifos();
  // 5. The encoder's report record.
  slavestatus_init(&slavestatus);
  // 6. Priority.
  qel_set_nice(-20);
  // 7. The name-server file.
  startup_copy_resolv_conf();
  // 8. Network settings.
  int net_save = 0;
  if (net_init(&net_cfg) != 0) {
    printf("main:net_init() failed ");
    net_save = 1;
  }
  // 9. Identity (and on a board whose EEPROM holds no record, the serial
  // number from the provisioning service and the default EDID).
  g_board_v2 = static_cast<std::uint8_t>(startup_identity(&net_cfg, g_boardtype, net_save));
  fflush(stdout);
  // 10. Network settings applied.
  net_modify(&net_cfg, net_save);
  printf("main:after net_modify() ");
  fflush(stdout);
  // 11. The encoder's signals.
  if (lifecycle_signals_init() != 0) QEL_ERR("install signal handler failed");
  // 12. Status record.
  memset(&ml->args, 0, sizeof ml->args);
  getqelstatus(&net_cfg, &qelstatus);
  printf("main:after getqelstatus() ");
  // 13. Settings.
  settings_record rec;
  int loaded = load_params2(&rec, MASTER_CFG_SYSTEM2);
  settings_to_globals(&rec);
  settings_board_overrides(qelstatus.bdinfo.boardtype, loaded < 0);
  printf("[master]: g_board_v2=%d;g_edidlock=%d\n", g_board_v2, g_edidlock);
  // 14. Command line.
  if (recreate_fpa(ml->args.argv, ml->args.slot, ml->args.line) == -1) QEL_ERR("recreate_fpa failed\n");
  ml->args.argv[NUM_FPP] = nullptr;
  // 15. A fresh settings file when the load failed.
  if (loaded < 0) save_params2(MASTER_CFG_SYSTEM2);
  // 16. Status again, device status cleared.
  getqelstatus(&net_cfg, &qelstatus);
  devstatus_init(&devstatus);
  // 17. Power-on count.
  devstatus.poweron = incPoweronNum();
  devstatus.kbps = g_kbps;
  devstatus.framerate = g_framerate;
  devstatus.iinterval = g_iinterval;
  devstatus.audio_kbps = g_audio_kbps;
  devstatus.audio_hz = g_audio_hz;
  // 18. Service threads.
  start_thread("discovery", refreshThrFxn, nullptr, -1);
  start_thread("monitor", monitorThrFxn, &g_thread_boardtype, 0);
  start_thread("serial", serialThrFxn, &g_thread_boardtype, 1);
  // 19. The encoder.
  printf("Master:start child : %s \n", ml->args.line);
  lifecycle_start(ml);
  // 20. Recording enable.
  QEL_INFO("save_status=%d->", ml->save_status);
  ml->save_status = startup_read_save_enable();
  printf("save_status=%d!!!!!!!!!!!!!!\n", ml->save_status);
  fflush(stdout);
}
