// The discovery and maintenance responder on UDP 4007: configuration tools
// find the board and do basic maintenance without knowing its address.
// Requests: announce (board information), full status, reboot, factory
// reset and new network settings; every answer is broadcast to
// 255.255.255.255 port 5007 from a second socket, out of the board's
// interface.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/status_records.h"

#define DISCOVERY_PORT 4007
#define DISCOVERY_REPLY_PORT 5007
#define DISCOVERY_RECV_SIZE 8572

// Target of a reboot or factory reset: DstIP at datagram offset 8.
struct cmdtarget {
  std::int32_t size;  // 12, not checked
  std::uint32_t DstIP;
  std::uint32_t reserved;
};
static_assert(sizeof(cmdtarget) == 12);
static_assert(offsetof(cmdtarget, DstIP) == 4);

// New network settings for the board whose address is DstIP.
struct boardconf {
  std::uint32_t DstIP;
  struct bdinfo bdinfo;
  std::uint8_t reserved[4];
};
static_assert(sizeof(boardconf) == 96);
static_assert(offsetof(boardconf, bdinfo) == 4);

// Minimum datagram lengths (header included).
#define DISCOVERY_CMDTARGET_LEN 16
#define DISCOVERY_BOARDCONF_LEN 100

// Targets every board (reboot and factory reset); 0xFFFFFFFE too for the reboot.
#define DISCOVERY_ALL 0xFFFFFFFFu
#define DISCOVERY_ALL_REBOOT 0xFFFFFFFEu

// What a datagram asks this board to do.
enum DiscoveryAction {
  DISCOVERY_NONE = 0,   // dropped, another board's, or an unknown code
  DISCOVERY_ANNOUNCE,   // broadcast the board information
  DISCOVERY_STATUS,     // broadcast the whole status
  DISCOVERY_REBOOT,
  DISCOVERY_RESET,      // factory reset: everything under /mnt, then reboot
  DISCOVERY_BOARDCONF,  // new network settings in rq->conf
};

struct DiscoveryRequest {
  int action;
  struct boardconf conf;  // DISCOVERY_BOARDCONF only
};

// The IPv4 address of eth0 as read from the interface (network byte order,
// used as a raw word), 0 when it cannot be read.
std::uint32_t getlocalip(void);

// Checks one datagram and its target against this board's address localip
// (logging as the responder does): the action, with rq filled. An address
// of 0 (none) is never a match for a target of 0. The reboot takes
// DISCOVERY_ALL, DISCOVERY_ALL_REBOOT or the address; the factory reset
// DISCOVERY_ALL or the address with its bytes in reverse order; the
// network settings only the address.
int discovery_decide(const std::uint8_t* msg, std::size_t len, std::uint32_t localip, DiscoveryRequest* rq);

// The reply socket: UDP with broadcasting on. -1 on failure.
int discovery_reply_socket(void);
// Broadcasts "qel", code and body to 255.255.255.255:port out of the
// board's interface, also when no route leads there. Bytes sent, or -1.
int discovery_broadcast(int fd, int port, std::uint8_t code, const void* body, std::size_t len);

// Serves datagrams on fd (bound to the discovery port) for ever, replies
// from reply_fd.
void discovery_serve(int fd, int reply_fd);
// The discovery thread: detaches itself, binds UDP 4007 and serves; it
// returns only when the socket cannot be set up.
void* refreshThrFxn(void* arg);
