// One control request as a client sends it on TCP 4010, through the code
// that serves a connection: header check, dispatch, every settings handler
// with its clamps, the reply, and what the connection asks for afterwards
// (the settings file and the network settings are written under a board
// root; the network layer is the simulated one there).
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/qel_path.h"
#include "fuzz_root.h"
#include "master/dialog.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fifo_rd = [] {
    fuzz_root();
    qel_mkdirs(qel_path("/mnt/apps/configFile"));
    qel_mkdirs(qel_path("/dev/shm"));
    mkfifo(qel_path("/dev/shm/fifo_m2s_video").c_str(), 0666);
    mkfifo(qel_path("/dev/shm/fifo_m2s_dynamicset").c_str(), 0666);
    // The encoder's end of the video FIFO, so that live changes are written.
    return open(qel_path("/dev/shm/fifo_m2s_video").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }();
  if (size > DIALOG_RECV_SIZE) size = DIALOG_RECV_SIZE;
  settings_record rec;
  settings_defaults(&rec);
  settings_to_globals(&rec);
  net_cfg = defNetCfg;
  qelstatus_init(&qelstatus);
  qelstatus.bdinfo.boardtype = 3;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (size) (void)!write(sv[0], data, size);
  shutdown(sv[0], SHUT_WR);
  std::atomic<int> net{0}, restart{0}, serial{0}, connect{0}, dynamic{0}, needed{0};
  int save_status = 0;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  DialogArgs args{sv[1], &net, &restart, &serial, &connect, &dynamic, &save_status, &m, &needed};
  dialog_serve(&args);
  char buf[512];
  while (read(sv[0], buf, sizeof buf) > 0) {
  }
  close(sv[0]);
  while (fifo_rd >= 0 && read(fifo_rd, buf, sizeof buf) > 0) {
  }
  return 0;
}
