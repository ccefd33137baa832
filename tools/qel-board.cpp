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
//   startup                   the board part of the supervisor's start-up:
//                             network settings, identity EEPROM (with
//                             provisioning and the default EDID on a board
//                             without a record), status record; prints
//                             "status=<hex of the 200 bytes>"
//   status                    rebuild and print the status record
//   unique                    read the identity EEPROM
//   setunique TEXT            write "SN=..;ID=..;" to the identity EEPROM
//   edid-get | edid-periph    read the input's / the monitor's EDID (hex)
//   edid-set NAME             write a built-in image ("edid_vga_1024x768")
//   edid-image NAME FILE      write a built-in image to a file
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/board_type.h"
#include "master/edid.h"
#include "master/identity.h"
#include "master/net_cfg.h"
#include "master/provision.h"
#include "master/status.h"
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

void hex(const char* label, const void* p, size_t n) {
  printf("%s=", label);
  for (size_t i = 0; i < n; i++) printf("%02x", static_cast<const uint8_t*>(p)[i]);
  printf("\n");
}

int status() {
  pthread_mutex_lock(&mutex);
  getqelstatus(&net_cfg, &qelstatus);
  struct qelstatus copy = qelstatus;
  pthread_mutex_unlock(&mutex);
  hex("status", &copy, sizeof copy);
  return 0;
}

int startup() {
  int bt = get_boardtype();
  int r = net_init(&net_cfg);
  if (r != 0) printf("main:net_init() failed ");
  int v2 = startup_identity(&net_cfg, bt, r != 0);
  net_modify(&net_cfg, r != 0);
  printf("main:after net_modify() \n");
  qelstatus_init(&qelstatus);
  status();
  return v2;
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
  if (c == "startup") return startup();
  if (c == "status") return status();
  if (c == "unique") {
    int sn = 0;
    uint8_t mac[6] = {0};
    char id[sizeof g_boardID_str] = "";
    int r = get_unique_info(&sn, mac, sizeof mac, id, sizeof id, get_boardtype());
    printf("sn=%d mac=%02x:%02x:%02x:%02x:%02x:%02x id=%s\n", sn, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], id);
    return r;
  }
  if (c == "setunique" && w.size() == 2) return _set_uniquedata(w[1].c_str());
  if (c == "edid-get" || c == "edid-periph") {
    uint8_t buf[EDID_SIZE] = {0};
    int r = c == "edid-get" ? getEdid(get_boardtype(), buf, 1) : getEdidFromPeriph(get_boardtype(), buf, 1);
    hex("edid", buf, sizeof buf);
    return r;
  }
  if (c == "edid-set" && w.size() == 2) {
    const uint8_t* img = edid_image(w[1].c_str());
    if (!img) return -100;
    return setEdid(get_boardtype(), 0, img, "", 0);
  }
  if (c == "edid-image" && w.size() == 3) {
    const uint8_t* img = edid_image(w[1].c_str());
    FILE* fp = img ? fopen(w[2].c_str(), "wb") : nullptr;
    if (!fp) return -100;
    size_t n = fwrite(img, 1, EDID_SIZE, fp);
    fclose(fp);
    return n == EDID_SIZE ? 0 : -1;
  }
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
