// Stand-ins for the board calls the start-up makes (network settings,
// identity EEPROM, serial-number provisioning, EDID EEPROM, status record):
// the declarations the start-up calls, with minimal bodies in
// pending_board.cpp until the board modules replace both files.
#pragma once
#include <cstdint>

#include "common/status_records.h"

// Network settings of eth0, as kept in qelcfgEnc.net (56 bytes).
struct net_cfg_rec {
  std::uint32_t ipaddr;  // network byte order
  std::uint32_t netmask;
  std::uint32_t gateway;
  std::uint8_t mac[6];
  char name[32];
  std::uint8_t reserved[2];
  std::int32_t isdhcp;
};
static_assert(sizeof(net_cfg_rec) == 56);

extern struct net_cfg_rec net_cfg;
extern struct qelstatus qelstatus;
extern std::int32_t g_boardSN;
extern char g_boardID_str[32];

// 0 when valid settings were loaded, 1 when the defaults were put in place.
int net_init(struct net_cfg_rec* cfg);
// Applies the settings to eth0 (and saves them when save is set); 0 or -1.
int net_modify(struct net_cfg_rec* cfg, int save);
// -1 no EEPROM file; 0 no record; otherwise the number of fields taken.
int get_unique_info(std::int32_t* sn, std::uint8_t* mac, int maclen, char* id, int idlen, int boardtype);
// Asks the provisioning service for a serial number and stores it.
int provision_serial_number(int boardtype);
// 0 when the input's EDID EEPROM holds an EDID; negative codes otherwise.
int getEdid(int boardtype, std::uint8_t* dst, int copy);
// 0 when the image was written; negative codes otherwise.
int setEdid(int boardtype, int unused, const std::uint8_t* image, const char* path, int fromfile);
extern const std::uint8_t edid_vga_1024x768[256];
// Rebuilds the status record from the network settings and the settings.
int getqelstatus(struct net_cfg_rec* cfg, struct qelstatus* st);
