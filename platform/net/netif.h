// The network interface layer: address, mask, default route and MAC address
// of the board's Ethernet interface, and the DHCP client. Two modes:
// - real: interface ioctls and the real udhcpc (on the board, and in tests
//   inside a network namespace of their own with a veth named eth0);
// - simulated (under a simulated root unless QEL_NET=real): what would be
//   set is recorded in <root>/sim/net, and addresses are read from an
//   existing interface of the host (QEL_SIM_NETIF, loopback by default), so
//   the host's network is never changed. A line "net <key> <errno>" in
//   <root>/sim/faults (key mac, addr, mask, gateway or dhcp) makes that
//   step fail.
// Functions return 0, or -1 with errno set.
#pragma once
#include <cstdint>

// True when the calls reach the real interface.
bool netif_real_mode();

int netif_get_mac(const char* ifname, uint8_t mac[6]);
int netif_set_mac(const char* ifname, const uint8_t mac[6]);
// Index of the interface the calls reach (the host interface when
// simulated), 0 when there is none.
unsigned netif_ifindex(const char* ifname);
// Sends one datagram to addr:port (network byte order, port in host order)
// out of the interface ifindex (0: where the routes lead) with source
// address src (0: the interface's), so that a limited broadcast leaves
// through it even when no route leads anywhere. sendmsg's result.
long netif_send_dgram(int fd, const void* buf, unsigned long len, uint32_t addr, uint16_t port, unsigned ifindex,
                      uint32_t src);
// Addresses in network byte order.
int netif_get_addr(const char* ifname, uint32_t* addr);
int netif_get_mask(const char* ifname, uint32_t* mask);
int netif_get_broadcast(const char* ifname, uint32_t* bcast);
int netif_set_addr(const char* ifname, uint32_t addr);
int netif_set_mask(const char* ifname, uint32_t mask);
// Removes every default route of the interface, then adds the one via gw.
int netif_set_default_route(const char* ifname, uint32_t gw);

// The DHCP client: ends a client started here before, then starts
// "udhcpc" on the interface and waits up to wait_ms for it to configure an
// address; it keeps running either way. 0 when it was started.
int netif_dhcp_start(const char* ifname, int wait_ms);
// Ends the client started here, if any (and reaps it).
void netif_dhcp_stop();
// Pid of the running client started here, 0 when none.
int netif_dhcp_pid();
