// The demand service's request handling (TCP 8066): a series of requests,
// one per connection as the service takes them, against one receiver table.
// Input: a byte with the table size and the mode (on demand or a fixed
// destination), then requests as [length][bytes] (length at most 64, the
// service's single read; its top bit picks one of two requester addresses).
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libsrc/demand_server.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/udp_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  enum { kEntries = 8 };
  int32_t networkType = (data[0] & 0x80) ? 2 : QEL_MMNP_NET_NOCAST;
  int counter = 0;
  uint16_t port = 0, udpPort = 0, portTable[kEntries] = {};
  char url[128] = "", dest[16] = "0.0.0.0", ip[16] = "0.0.0.0";
  sockaddr_in addrs[kEntries] = {};
  unsigned char flags[kEntries] = {};
  uint32_t times[kEntries] = {};
  pthread_mutex_t objMutex = PTHREAD_MUTEX_INITIALIZER;
  conn_client c{};
  c.network_type = &networkType;
  c.size = 1 + (data[0] & 7);
  c.conn_counter = &counter;
  c.url = url;
  c.reserved_dest = dest;
  c.port = &port;
  c.ip = ip;
  c.udp_port = &udpPort;
  c.port_table = portTable;
  c.dstaddr_table = addrs;
  c.flag_table = flags;
  c.time_table = times;
  pthread_mutex_init(&c.mutex, nullptr);
  c.obj_mutex = &objMutex;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  size_t at = 1;
  while (at < size) {
    const uint8_t head = data[at++];
    size_t n = head & 0x7F;
    if (n > QMN_DEMAND_MAX_REQUEST) n = QMN_DEMAND_MAX_REQUEST;
    if (n > size - at) n = size - at;
    in_addr from;
    from.s_addr = htonl((head & 0x80) ? 0x7F000002 : 0x7F000001);
    demand_serve(&c, sv[0], from, data + at, n);
    at += n;
    unsigned char reply[64];
    while (recv(sv[1], reply, sizeof reply, MSG_DONTWAIT) > 0) {
    }
  }
  int live = 0;
  for (int i = 0; i < c.size; i++) live += flags[i];
  if (live != counter) abort();  // the counter follows the table
  close(sv[0]);
  close(sv[1]);
  pthread_mutex_destroy(&c.mutex);
  pthread_mutex_destroy(&objMutex);
  return 0;
}
