// UDP sender: sends the MPEG transport stream of the main ring as datagrams of
// 7 TS packets to a fixed broadcast, multicast or unicast destination, or to
// every receiver registered through the demand service (destination 0.0.0.0).
// The destination table conn_client is shared with the demand service.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

enum {
  QMN_UDP_TS_PER_DATAGRAM = 7,
  QMN_UDP_DATAGRAM = 7 * 188,         // 1316 bytes
  QMN_UDP_UNPACED_DATAGRAMS = 101,    // datagrams of a frame sent without a pause
  QMN_UDP_PACE_US = 100,              // pause before each later datagram
  QMN_UDP_FAIL_PAUSE_MS = 100,        // pause after a datagram nobody took
  QMN_UDP_MAX_CONN = 8,
  QMN_UDP_MCAST_TTL = 20,
};

// Destination table of one UDP run, made by the monitor.
struct conn_client {
  int32_t* network_type;  // the object's; the sender writes 0 to 3 into it
  int size;               // entries, 1 to 8
  int* conn_counter;      // live destinations; changed under *obj_mutex
  char* url;
  char* reserved_dest;
  uint16_t* port;
  char* ip;  // the parameters' 16-byte destination text
  uint16_t* udp_port;
  uint16_t* port_table;
  sockaddr_in* dstaddr_table;
  unsigned char* flag_table;  // 1: a live destination
  uint32_t* time_table;       // monotonic seconds of the last registration or refresh
  pthread_mutex_t mutex;      // guards the four tables
  pthread_mutex_t* obj_mutex; // the object mutex; taken before `mutex` when both are held
};

// Kind of sending chosen from a destination text: broadcast (0), multicast
// (1), unicast (2) or on demand (3). A text that does not parse counts as
// 255.255.255.255; *parsed tells whether it parsed.
int qmn_udp_classify(const char* ip, in_addr* addr, bool* parsed);

// Opens the UDP socket for the current destination (*ip, *udp_port), sets the
// network type and, for a fixed destination, entry 0 and the connection
// counter. The caller holds the object mutex. Negative when no socket could be made.
int socketInit(conn_client* client);

// Monotonic seconds used for the demand entries' times; tests replace it.
using qmn_clock_fxn = uint32_t (*)();
extern std::atomic<qmn_clock_fxn> qmn_clock;
uint32_t qmn_monotonic_seconds();
