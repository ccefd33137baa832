/*
 * Opens and closes UDP sockets and works out the host address to give to clients. openPortPair
 * walks up the even ports, binding both halves with bindUdp, and leaves the two descriptors to its
 * caller; a Groupsock built on one closes it when destroyed.
 */
#include "rtsp/groupsock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Groupsock::~Groupsock() {
  if (fFd >= 0) ::close(fFd);
}

namespace {
int bindUdp(unsigned port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int sndbuf = 1 << 20;  // a key frame leaves in one burst
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return fd;
}
}  // namespace

bool Groupsock::openPortPair(portNumBits startPort, int& rtpFd, int& rtcpFd, portNumBits& rtpPort) {
  // Clearing the low bit gives RTP the even port: 6971 becomes 6970. A start of 0 or 1 ends up as
  // 0 and takes the default.
  unsigned p = startPort & ~1u;
  if (p == 0) p = 6970;
  // p is wider than a port number, so p + 1 cannot wrap; the last pair tried is 65534 and 65535.
  for (; p + 1 <= 65535; p += 2) {
    int a = bindUdp(p);
    if (a < 0) continue;
    int b = bindUdp(p + 1);
    // Half a pair is no use: the even port is released before moving on, and the outputs are
    // written only once both are bound.
    if (b < 0) {
      ::close(a);
      continue;
    }
    rtpFd = a;
    rtcpFd = b;
    rtpPort = static_cast<portNumBits>(p);
    return true;
  }
  return false;
}

#include <ifaddrs.h>
#include <net/if.h>

netAddressBits ourIPAddress(int socketNum) {
  if (socketNum >= 0) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // A socket bound to the wildcard address, as bindUdp does, names no particular address, so the
    // interface list decides instead.
    if (getsockname(socketNum, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        a.sin_addr.s_addr != htonl(INADDR_ANY)) {
      return a.sin_addr.s_addr;
    }
  }
  netAddressBits found = htonl(INADDR_LOOPBACK);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      break;
    }
    freeifaddrs(list);
  }
  return found;
}
