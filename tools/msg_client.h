// The client side of the services that speak msghead over TCP (control
// port 4010, register service 8068): one request sent, then everything the
// service sends until it closes the connection.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "common/msghead.h"
#include "common/unique_fd.h"

// 0 when the request went out and the service closed the connection
// (reply holds what it sent before); -1 with a line on stderr, prefixed
// with prog, otherwise. timeout_s bounds each send and each receive.
inline int msg_transact(const char* prog, const char* host, const char* port, const std::vector<uint8_t>& req,
                        std::vector<uint8_t>* reply, int timeout_s) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host, port, &hints, &ai) != 0 || !ai) {
    fprintf(stderr, "%s: cannot resolve %s\n", prog, host);
    return -1;
  }
  UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0));
  int rc = fd ? connect(fd.get(), ai->ai_addr, ai->ai_addrlen) : -1;
  freeaddrinfo(ai);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot connect to %s:%s: %s\n", prog, host, port, strerror(errno));
    return -1;
  }
  timeval tv = {timeout_s, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!req.empty() && send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    fprintf(stderr, "%s: send failed: %s\n", prog, strerror(errno));
    return -1;
  }
  reply->clear();
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "%s: no answer: %s\n", prog, strerror(errno));
      return -1;
    }
    reply->insert(reply->end(), buf, buf + n);
  }
  return 0;
}

// "qel", the code and the body.
inline std::vector<uint8_t> msg_request(uint8_t code, const void* body, size_t n) {
  msghead h = msghead_make(code);
  std::vector<uint8_t> r(sizeof h + n);
  memcpy(r.data(), &h, sizeof h);
  if (n) memcpy(r.data() + sizeof h, body, n);
  return r;
}
