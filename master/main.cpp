// qelEnc.master: the supervisor. Prepares the board, loads the settings,
// starts the encoder ./qelEnc.slave and keeps it running, and serves the
// control port TCP 4010.
#include <csignal>
#include <cstdio>

#include "master/lifecycle.h"
#include "master/startup.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any thread exists: only the main thread takes SIGCHLD and
  // SIGUSR1, and no send ends the process.
  lifecycle_block_signals();
  signal(SIGPIPE, SIG_IGN);
  lifecycle_mark_environment();
  static MainLoop ml;
  master_startup(&ml);
  lifecycle_run(&ml);
  return 0;
}
