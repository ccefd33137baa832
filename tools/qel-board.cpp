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
// It works on the board root named by QEL_ROOT, and refuses to run without
// one unless this host is the board (its /proc/qelvanta/version exists).
// Under a root the network commands only record what they would set
// (sim/net); a real interface is changed only with QEL_NET=real.
// Exit status: 0; 1 when setunique, edid-set or edid-image did not leave
// what was asked in the EEPROM or the file; 2 on a usage error or a refusal.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_root.h"
#include "common/board_type.h"
#include "common/qel_path.h"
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

// setunique: the record must hold the serial number (and the ID) asked for.
// The identity is read first, as the supervisor has it from its start, so
// that the board's rules for a stored serial number hold here too.
int setunique(const std::string& text) {
  int stored = 0;
  if (get_unique_info(&stored, nullptr, 0, g_boardID_str, sizeof g_boardID_str, get_boardtype()) > 0)
    g_boardSN = stored;
  _set_uniquedata(text.c_str());
  char want_sn[64] = "", want_id[64] = "";
  __get_param(text.c_str(), "SN=", want_sn, sizeof want_sn);
  bool id = __get_param(text.c_str(), "ID=", want_id, sizeof want_id) == 1;
  int sn = 0;
  uint8_t mac[6];
  char got_id[sizeof g_boardID_str] = "";
  get_unique_info(&sn, mac, sizeof mac, got_id, sizeof got_id, get_boardtype());
  if (sn == 0 || std::to_string(sn) != want_sn || (id && strcmp(got_id, want_id) != 0)) {
    fprintf(stderr,
            "qel-board: setunique: the identity EEPROM holds SN=%d ID=%s, not what was asked (a serial number "
            "is at least 100, and a stored one is changed only by the same number with an ID)\n",
            sn, got_id);
    return -1;
  }
  return 0;
}

// edid-set: the EEPROM must read back as the image.
int edid_set(const uint8_t* img) {
  int bt = get_boardtype();
  int r = setEdid(bt, 0, img, "", 0);
  uint8_t back[EDID_SIZE] = {0};
  int g = getEdid(bt, back, 1);
  if (r != 0 || (g != 0 && g != -6) || memcmp(back, img, EDID_SIZE) != 0) {
    fprintf(stderr, "qel-board: edid-set: the EDID EEPROM does not hold the image (write %d, read %d)\n", r, g);
    return r != 0 ? r : -1;
  }
  return 0;
}

bool changes_network(const std::string& c) {
  return c == "net-start" || c == "net-static" || c == "net-dhcp" || c == "startup";
}

int run(const std::vector<std::string>& w) {
  if (w.empty()) return -100;
  const std::string& c = w[0];
  if (changes_network(c) && !qel_simulated()) {
    const char* net = getenv("QEL_NET");
    if (!net || strcmp(net, "real") != 0) {
      fprintf(stderr, "qel-board: %s changes this host's network interface: set QEL_NET=real to do so\n", c.c_str());
      return -100;
    }
  }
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
  if (c == "setunique" && w.size() == 2) return setunique(w[1]);
  if (c == "edid-get" || c == "edid-periph") {
    uint8_t buf[EDID_SIZE] = {0};
    int r = c == "edid-get" ? getEdid(get_boardtype(), buf, 1) : getEdidFromPeriph(get_boardtype(), buf, 1);
    hex("edid", buf, sizeof buf);
    return r;
  }
  if ((c == "edid-set" && w.size() == 2) || (c == "edid-image" && w.size() == 3)) {
    const uint8_t* img = edid_image(w[1].c_str());
    if (!img) {
      fprintf(stderr, "qel-board: no built-in EDID image %s\n", w[1].c_str());
      return -100;
    }
    if (c == "edid-set") return edid_set(img);
    FILE* fp = fopen(w[2].c_str(), "wbe");
    if (!fp) {
      fprintf(stderr, "qel-board: cannot write %s: %s\n", w[2].c_str(), strerror(errno));
      return -1;
    }
    size_t n = fwrite(img, 1, EDID_SIZE, fp);
    return fclose(fp) == 0 && n == EDID_SIZE ? 0 : -1;
  }
  fprintf(stderr, "qel-board: unknown command %s\n", c.c_str());
  return -100;
}
}  // namespace

// Commands whose result says whether they did what was asked.
bool checked(const std::string& c) { return c == "setunique" || c == "edid-set" || c == "edid-image"; }

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* root = getenv("QEL_ROOT");
  if (root && *root) {
    if (!board_root_holds_board(root)) {
      fprintf(stderr, "qel-board: QEL_ROOT=%s holds no board (no proc/qelvanta/version or root/version.ini)\n", root);
      return 2;
    }
  } else if (!board_root_holds_board("")) {
    fprintf(stderr, "qel-board: QEL_ROOT is not set and this host is not the board (no /proc/qelvanta/version): "
                    "set QEL_ROOT to a board root\n");
    return 2;
  }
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
  if (r == -100) return 2;
  return checked(w[0]) && r != 0 ? 1 : 0;
}
