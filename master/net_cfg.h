// Network settings of the board's Ethernet interface: the record kept in the
// global net_cfg and in /mnt/apps/configFile/qelcfgEnc.net, the built-in
// defaults, the validity rules of static settings, loading at start-up and
// applying them to eth0 (static address or the DHCP client, MAC address).
#pragma once
#include <cstddef>
#include <cstdint>

// qelcfgEnc.net: 56 bytes, addresses in network byte order. The early form
// of the file has only the first 52 bytes (no isdhcp).
struct net_cfg_rec {
  uint32_t ipaddr;
  uint32_t netmask;
  uint32_t gateway;
  uint8_t mac[6];
  char name[32];  // device name, zero-padded
  uint8_t reserved[2];
  int32_t isdhcp;  // 1 the address comes from DHCP, 0 static
};
static_assert(sizeof(net_cfg_rec) == 56);
static_assert(offsetof(net_cfg_rec, mac) == 12 && offsetof(net_cfg_rec, name) == 18);
static_assert(offsetof(net_cfg_rec, reserved) == 50 && offsetof(net_cfg_rec, isdhcp) == 52);
constexpr size_t NET_CFG_EARLY_SIZE = 52;

constexpr const char* NET_CFG_FILE = "/mnt/apps/configFile/qelcfgEnc.net";
constexpr const char* NET_IFNAME = "eth0";

extern net_cfg_rec net_cfg;
// Built-in defaults: a static address with mask 255.255.255.0, a gateway in
// the same subnet, a fixed MAC address, the name "QELVANTA ENC". The address,
// gateway and MAC come from the build (QEL_NET_DEFAULT_IP, _GATEWAY, _MAC).
extern const net_cfg_rec defNetCfg;

// Decodes the bytes of a qelcfgEnc.net file: 0 for the 56-byte form, 1 for
// the early 52-byte form (isdhcp 1 when its address is 0), -1 for any other
// length (out unchanged).
int net_cfg_decode(const uint8_t* buf, size_t len, net_cfg_rec* out);
// 1 when static settings pass the validity rules (address, mask, gateway as
// dotted octets; a unicast, non-zero MAC address), else 0. Settings with
// isdhcp set are not tested and give 1. The control and discovery protocols
// check received settings with the same rules.
int net_cfg_valid(const net_cfg_rec* cfg);

// 0 when valid settings were loaded from the file, 1 when the defaults were
// put in place (missing, other size, unreadable or invalid file).
int net_init(net_cfg_rec* cfg);

// net_modify results besides 0 and -1.
enum {
  NET_MODIFY_ADDR_FAILED = -2,   // the address or the mask was refused
  NET_MODIFY_ROUTE_FAILED = -3,  // the default route was refused
};
// Applies the settings to eth0 and saves them first when save is set.
// 0 applied; -1 no socket or the MAC address could not be read or set;
// NET_MODIFY_ADDR_FAILED, NET_MODIFY_ROUTE_FAILED. DHCP: the MAC address is
// set, the client started, and the call waits at most QEL_DHCP_WAIT_MS
// (default 10000) for an address; the client keeps running after that.
int net_modify(net_cfg_rec* cfg, int save);
// Sets only the MAC address of eth0: 0, or -1.
int net_setmac(const net_cfg_rec* cfg);

// What eth0 has now; network byte order.
struct net_status {
  uint32_t ipaddr;
  uint32_t netmask;
  uint32_t broadcast;
  uint8_t mac[6];
};
// 0 when every value was read, -1 when one failed (left 0).
int net_getstatus(net_status* st);
