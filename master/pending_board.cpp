// Minimal bodies of the board calls declared in pending_board.h: defaults
// that let the supervisor start on the simulated board without touching a
// network interface or an EEPROM.
#include "master/pending_board.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/board_type.h"
#include "master/settings.h"

struct net_cfg_rec net_cfg;
struct qelstatus qelstatus;
std::int32_t g_boardSN = 0;
char g_boardID_str[32];
const std::uint8_t edid_vga_1024x768[256] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

int net_init(struct net_cfg_rec* cfg) {
  memset(cfg, 0, sizeof *cfg);
  cfg->ipaddr = htonl(0x7F000001);
  cfg->netmask = htonl(0xFF000000);
  strcpy(cfg->name, "QELVANTA ENC");
  return 1;
}

int net_modify(struct net_cfg_rec*, int) { return 0; }

int get_unique_info(std::int32_t*, std::uint8_t*, int, char*, int, int) { return -1; }

int provision_serial_number(int) { return -1; }

int getEdid(int, std::uint8_t*, int) { return 0; }

int setEdid(int, int, const std::uint8_t*, const char*, int) { return 0; }

int getqelstatus(struct net_cfg_rec* cfg, struct qelstatus* st) {
  qelstatus_init(st);
  st->bdinfo.IPAddr = cfg->ipaddr;
  st->bdinfo.IPMask = cfg->netmask;
  st->bdinfo.GateIP = cfg->gateway;
  st->bdinfo.boardtype = get_boardtype();
  st->networking.port = g_port;
  st->networking.sendtype = g_netsendtype;
  return 0;
}
