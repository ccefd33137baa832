#include "support/free_port.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qeltest {

namespace {

// A TCP socket bound to port 0 on every address (SO_REUSEADDR when asked);
// its descriptor, with the kernel's port in *port, or -1.
int bind_any_port(bool reuse, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t l = sizeof a;
  if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

uint16_t free_tcp_port() {
  uint16_t port = 0;
  int fd = bind_any_port(false, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

ReservedPort::ReservedPort() {
  fd_ = bind_any_port(true, &port_);
  if (fd_ < 0) port_ = 0;
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qeltest
