// Drives the supervisor's board functions by hand or from a test: network
// settings, identity EEPROM and provisioning, EDID EEPROM, status record.
//   qel-board CMD [ARGS]      one command
//   qel-board shell           one command a line on standard input; each
//                             answer ends with a line "= <result>"
// Commands:
//   net-start                 load qelcfgEnc.net and apply it (saved when
//                             the defaults were used), as at start-up
//   net-static IP MASK GW     set static settings and apply them with saving
//   net-dhcp                  set DHCP mode and apply it with saving
//   dhcp-pid                  pid of the DHCP client started here (0 none)
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "master/net_cfg.h"
#include "platform/net/netif.h"

namespace {
uint32_t ip(const std::string& s) {
  in_addr a{};
  inet_pton(AF_INET, s.c_str(), &a);
  return a.s_addr;
}

int net_start() {
  int r = net_init(&net_cfg);
  if (r != 0) printf("main:net_init() failed ");
  return net_modify(&net_cfg, r != 0);
}

int run(const std::vector<std::string>& w) {
  if (w.empty()) return -100;
  const std::string& c = w[0];
  if (c == "net-start") return net_start();
  if (c == "net-static" && w.size() == 4) {
    net_cfg.isdhcp = 0;
    net_cfg.ipaddr = ip(w[1]);
    net_cfg.netmask = ip(w[2]);
    net_cfg.gateway = ip(w[3]);
    return net_modify(&net_cfg, 1);
  }
  if (c == "net-dhcp") {
    net_cfg.isdhcp = 1;
    return net_modify(&net_cfg, 1);
  }
  if (c == "dhcp-pid") return netif_dhcp_pid();
  fprintf(stderr, "qel-board: unknown command %s\n", c.c_str());
  return -100;
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "shell") == 0) {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::vector<std::string> w;
      for (std::string t; in >> t;) w.push_back(t);
      if (w.empty()) continue;
      if (w[0] == "quit") break;
      printf("\n= %d\n", run(w));
      fflush(stdout);
    }
    return 0;
  }
  std::vector<std::string> w(argv + 1, argv + argc);
  int r = run(w);
  printf("\n= %d\n", r);
  return r == -100 ? 2 : 0;
}
