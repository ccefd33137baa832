// A UDP socket of the server with its port: RTP and RTCP of one stream each
// use one. The pair search binds an even RTP port and the odd RTCP port above it.
#pragma once
#include "rtsp/medium.h"

class Groupsock {
 public:
  // Takes ownership of fd (-1: a socket that sends nothing, used for descriptions).
  Groupsock(UsageEnvironment& env, int fd, Port port) : fEnv(env), fFd(fd), fPort(port) {}
  ~Groupsock();
  int socketNum() const { return fFd; }
  Port port() const { return fPort; }
  UsageEnvironment& env() const { return fEnv; }

  // Binds the first free pair (even, even + 1) at or above startPort; false when none is free.
  static bool openPortPair(portNumBits startPort, int& rtpFd, int& rtcpFd, portNumBits& rtpPort);

 private:
  UsageEnvironment& fEnv;
  int fFd;
  Port fPort;
  Groupsock(const Groupsock&) = delete;
  Groupsock& operator=(const Groupsock&) = delete;
};

// This host's IPv4 address as clients should use it: the local address of
// `socketNum` when given, else the first non-loopback interface that is up,
// else 127.0.0.1 (network byte order).
netAddressBits ourIPAddress(int socketNum = -1);
