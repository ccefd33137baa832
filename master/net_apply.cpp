#include "master/net_apply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "common/err_line.h"
#include "master/identity.h"
#include "master/lifecycle.h"

namespace {

void print_mac(const char* fmt, const uint8_t* m) { printf(fmt, m[0], m[1], m[2], m[3], m[4], m[5]); }

}  // namespace

int net_apply_bdinfo(const struct bdinfo* b, net_cfg_rec* cfg, int boardtype) {
  uint32_t ip = b->IPAddr, mask = b->IPMask, gw = b->GateIP;
  bool dhcp = ip == 0 && mask == 0 && gw == 0;
  bool stat = mask != 0 && ip != 0 && gw != 0 && ((ip ^ gw) & mask) == 0;
  net_cfg_rec next = *cfg;
  if (stat) {
    next.isdhcp = 0;
    next.ipaddr = ip;
    next.netmask = mask;
    next.gateway = gw;
    memcpy(next.mac, b->mac, 6);
    if (next.mac[0] & 1) next.mac[0] = 0x30;
    // The board's own identity, chosen by the board's own type (never by
    // the request's bytes), holds the MAC address where it has one.
    uint8_t mac[6];
    if (get_unique_info(nullptr, mac, 6, nullptr, 0, boardtype) > 0) memcpy(next.mac, mac, 6);
    // Settings the start-up would refuse next time (a broadcast address, a
    // mask of 255.0.0.0, ...) are refused now, before they reach eth0.
    stat = net_cfg_valid(&next) == 1;
  }
  if (!dhcp && !stat) {
    printf("<w>:master:board info network params invalid\n");
    fflush(stdout);
    return -1;
  }
  if (dhcp) {
    printf("[master]: dhcp mode !!!\n");
    // The client is started again with the new MAC address.
    if (cfg->isdhcp == 1 && killname("udhcpc") == -1) printf("[master]: kill udhcpc failed\n");
    printf("master:dhcp\n");
    memcpy(next.mac, b->mac, 6);
    next.mac[0] = 0x32;
    timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) next.mac[1] = static_cast<uint8_t>(tv.tv_usec & 0xFF);
    else printf("<w>master: set mac from time error:%s\n", strerror(errno));
    next.isdhcp = 1;
    print_mac("master: net_cfg.mac=%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx\n", next.mac);
  } else if (cfg->isdhcp == 1 && killname("udhcpc") == -1) {
    printf("<w>master: kill udhcpc failed\n");
  }
  memcpy(next.name, b->name, sizeof next.name);
  *cfg = next;
  fflush(stdout);
  return 0;
}
