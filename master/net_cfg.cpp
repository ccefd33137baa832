#include "master/net_cfg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/atomic_file.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "platform/net/netif.h"

#ifndef QEL_NET_DEFAULT_IP
#define QEL_NET_DEFAULT_IP "192.168.1.168"
#endif
#ifndef QEL_NET_DEFAULT_GATEWAY
#define QEL_NET_DEFAULT_GATEWAY "192.168.1.1"
#endif
#ifndef QEL_NET_DEFAULT_MAC
#define QEL_NET_DEFAULT_MAC "02:51:45:4c:00:01"
#endif

namespace {
// Text that is not a dotted IPv4 address gives 0, so a malformed build setting shows up as a zero
// address, not as an error.
uint32_t ip_of(const char* text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

net_cfg_rec make_default() {
  net_cfg_rec c{};
  c.ipaddr = ip_of(QEL_NET_DEFAULT_IP);
  c.netmask = ip_of("255.255.255.0");
  c.gateway = ip_of(QEL_NET_DEFAULT_GATEWAY);
  unsigned m[6] = {0};
  sscanf(QEL_NET_DEFAULT_MAC, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
  for (int i = 0; i < 6; i++) c.mac[i] = static_cast<uint8_t>(m[i]);
  // The 12 characters are copied without a terminator; the zeroed record supplies it and the
  // padding.
  memcpy(c.name, "QELVANTA ENC", 12);
  c.isdhcp = 0;
  return c;
}

// Octet i (0 = first) of an address in network byte order.
uint8_t octet(uint32_t a, int i) {
  uint8_t b[4];
  memcpy(b, &a, 4);
  return b[i];
}

// Takes whole numbers from 0 to 600000. Anything else means the default: "5000" gives 5000, while
// "5s" leaves end on the "s" and gives 10000.
int dhcp_wait_ms() {
  const char* v = getenv("QEL_DHCP_WAIT_MS");
  if (!v || !*v) return 10000;
  char* end = nullptr;
  long ms = strtol(v, &end, 10);
  if (*end || ms < 0 || ms > 600000) return 10000;
  return static_cast<int>(ms);
}

void print_mac(const uint8_t* m) {
  printf("mac=%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx\n\n\n", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Replaced whole and synced (atomic_file_replace): a failed write or a power
// cut never leaves a damaged or empty file behind.
void save_cfg(const net_cfg_rec* cfg) {
  int r = atomic_file_replace(qel_path(NET_CFG_FILE), cfg, sizeof *cfg, 0644);
  if (r == ATOMIC_FILE_NO_TEMP) perror("fopen netconf file for write err");
  else if (r != 0) perror("fwrite netconf file err");
}
}  // namespace

net_cfg_rec net_cfg;
// Filled by a call during static initialisation, so static initialisers in other source files must
// not rely on its contents.
const net_cfg_rec defNetCfg = make_default();

int net_cfg_decode(const uint8_t* buf, size_t len, net_cfg_rec* out) {
  if (!buf || !out) return -1;
  if (len != sizeof(net_cfg_rec) && len != NET_CFG_EARLY_SIZE) return -1;
  net_cfg_rec c{};
  memcpy(&c, buf, len);
  int early = len == NET_CFG_EARLY_SIZE;
  // The early form ends just before isdhcp, so the mode is derived from the address: 0 means DHCP,
  // anything else static.
  if (early) c.isdhcp = c.ipaddr == 0 ? 1 : 0;
  *out = c;
  return early;
}

int net_cfg_valid(const net_cfg_rec* c) {
  if (!c) return 0;
  if (c->isdhcp == 1) return 1;
  uint32_t a = c->ipaddr, m = c->netmask, g = c->gateway;
  // The first octet must be 1 to 223, which leaves out multicast and reserved ranges. A last octet
  // of 255 is refused whatever the mask is.
  if (octet(a, 0) < 1 || octet(a, 0) > 223 || octet(a, 3) == 255) return 0;
  if (m == 0 || m == 0xFFFFFFFFu || octet(m, 0) == 0 || octet(m, 1) == 0) return 0;
  if (octet(g, 0) == 0 || octet(g, 3) == 255) return 0;
  if (a == m || a == g || m == g) return 0;
  if ((a & m) != (g & m)) return 0;
  static const uint8_t zero[6] = {0};
  if (memcmp(c->mac, zero, 6) == 0) return 0;
  if (c->mac[0] & 1) return 0;  // a group address cannot be an interface's own
  return 1;
}

int net_init(net_cfg_rec* cfg) {
  FILE* fp = fopen(qel_path(NET_CFG_FILE).c_str(), "rbe");
  if (!fp) {
    perror("fopen netconf file for read err");
    *cfg = defNetCfg;
    return 1;
  }
  // One byte more than the record, so that a longer file is seen as such.
  uint8_t buf[sizeof(net_cfg_rec) + 1];
  size_t n = fread(buf, 1, sizeof buf, fp);
  // The error flag has to be read before fclose ends the stream.
  bool read_err = ferror(fp) != 0;
  fclose(fp);
  net_cfg_rec rec{};
  int r = -1;
  if (n == 0) {
    perror("fread netconf file err");
  } else if (!read_err) {
    r = net_cfg_decode(buf, n, &rec);
    if (r == 1) printf("master: netconfig load params of early version\n");
  }
  if (r < 0) {
    if (n != 0) printf("net config file maybe destoryed, use default\n");
    *cfg = defNetCfg;
    return 1;
  }
  // DHCP records return here without the validity test; leftover static addresses are dropped.
  if (rec.isdhcp == 1) {
    rec.ipaddr = rec.netmask = rec.gateway = 0;
    *cfg = rec;
    return 0;
  }
  if (!net_cfg_valid(&rec)) {
    *cfg = defNetCfg;
    return 1;
  }
  *cfg = rec;
  return 0;
}

int net_setmac(const net_cfg_rec* cfg) {
  uint8_t cur[6];
  if (netif_get_mac(NET_IFNAME, cur) < 0) {
    perror("get MAC err\n");
    return -1;
  }
  if (netif_set_mac(NET_IFNAME, cfg->mac) < 0) {
    perror("set macaddr err");
    return -1;
  }
  return 0;
}

int net_modify(net_cfg_rec* cfg, int save) {
  if (cfg->isdhcp == 1) cfg->ipaddr = cfg->netmask = cfg->gateway = 0;
  // Saving comes first, so the settings are kept for the next start even if applying them fails
  // below. In DHCP mode the addresses are already cleared and the file holds zeros.
  if (save) save_cfg(cfg);
  if (cfg->isdhcp == 1) {
    printf("\n\n\n------------------------------------net_cfg.isdhcp = %d\n", cfg->isdhcp);
    // The client asks with the MAC address it finds, so set that first.
    if (net_setmac(cfg) != 0) {
      QEL_ERR("net_modify set mac error");
      return -1;
    }
    // The result of the wait is not looked at: 0 below does not mean that an address has arrived.
    netif_dhcp_start(NET_IFNAME, dhcp_wait_ms());
    printf("ipAddr=0x%x\n", cfg->ipaddr);
    printf("mask=0x%x\n", cfg->netmask);
    print_mac(cfg->mac);
    return 0;
  }
  // A client left from DHCP mode would take the interface back at its next
  // renewal.
  netif_dhcp_stop();
  if (net_setmac(cfg) != 0) return -1;
  if (netif_set_addr(NET_IFNAME, cfg->ipaddr) < 0) {
    perror("set ipaddr err\n");
    return NET_MODIFY_ADDR_FAILED;
  }
  if (netif_set_mask(NET_IFNAME, cfg->netmask) < 0) {
    perror("set mask err");
    return NET_MODIFY_ADDR_FAILED;
  }
  // The route comes last because the kernel needs address and mask to reach the gateway. A failure
  // here leaves the earlier steps in force.
  if (netif_set_default_route(NET_IFNAME, cfg->gateway) < 0) {
    perror("set gateway err");
    return NET_MODIFY_ROUTE_FAILED;
  }
  return 0;
}

int net_getstatus(net_status* st) {
  if (!st) return -1;
  memset(st, 0, sizeof *st);
  // One failed read sets the result to -1, but the remaining values are still read.
  int r = 0;
  if (netif_get_addr(NET_IFNAME, &st->ipaddr) < 0) r = -1;
  if (netif_get_mask(NET_IFNAME, &st->netmask) < 0) r = -1;
  if (netif_get_mac(NET_IFNAME, st->mac) < 0) r = -1;
  if (netif_get_broadcast(NET_IFNAME, &st->broadcast) < 0) r = -1;
  return r;
}
