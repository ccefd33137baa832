// One control connection for the fuzz targets of the control protocol: the
// message written to one end of a socket pair, the connection's code run on
// the other, the reply read to its end. A reply larger than the reply area
// is a fault.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "master/dialog.h"

inline void fuzz_dialog_serve(std::string m) {
  if (m.size() > DIALOG_RECV_SIZE) m.resize(DIALOG_RECV_SIZE);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  (void)!write(sv[0], m.data(), m.size());
  shutdown(sv[0], SHUT_WR);
  std::atomic<int> net{0}, restart{0}, serial{0}, connect{0}, dynamic{0}, needed{0};
  int save_status = 0;
  pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
  DialogArgs args{sv[1], &net, &restart, &serial, &connect, &dynamic, &save_status, &mx, &needed};
  dialog_serve(&args);
  char buf[9000];
  ssize_t n, total = 0;
  while ((n = read(sv[0], buf, sizeof buf)) > 0) total += n;
  close(sv[0]);
  if (total > DIALOG_REPLY_SIZE) abort();
}
