// Ports for a server or a receiver a test starts next.
#pragma once
#include <cstdint>

namespace qeltest {

// A port that is free on every local address at the time of the call (the
// kernel's choice for a bound TCP socket). Another process may take it
// before the test binds it; a server under test binds a ReservedPort instead.
uint16_t free_tcp_port();

// A TCP port held for the test while it lives: a socket bound to it on every
// address with SO_REUSEADDR and never listening. The kernel gives the port
// to no other bind of port 0 and to no outgoing connection meanwhile, while a
// server that binds it with SO_REUSEADDR (as ours do) can bind and listen.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }  // 0 when no port could be had

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qeltest
