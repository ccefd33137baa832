// One serial pass-through message as a client sends it on TCP 8067, through
// the handler the service runs for each connection (the board root has no
// serial port, so nothing is written anywhere).
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_root.h"
#include "master/serial_passthrough.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    fuzz_root();
    return true;
  }();
  (void)init;
  if (size > SERIAL_MSG_MAX) size = SERIAL_MSG_MAX;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (size) (void)!write(sv[0], data, size);
  shutdown(sv[0], SHUT_WR);
  scfg cfg{};
  serial_handle_connection(sv[1], cfg, 3);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
