// The serial-number provisioning client: at start-up a board whose identity
// EEPROM holds no record asks the provisioning web service for a new serial
// number (HTTP GET on TCP port 80) and writes it to the EEPROM. The
// service's host name is the setting QEL_PROVISION_HOST, the address used
// when it does not resolve QEL_PROVISION_FALLBACK_IP.
#pragma once
#include <cstddef>
#include <cstdint>

#include "master/net_cfg.h"

enum {
  PROVISION_SOCKET_FAILED = -1,
  PROVISION_NO_ADDRESS = -2,  // the address text converts to 0
  PROVISION_CONNECT_FAILED = -3,  // refused, unreachable, or no answer at all
  PROVISION_TIMEOUT = -4,  // not connected in time, send or receive failure
};

// The serial number in a whole answer: the value of the last "###newid="
// marker with a value above 0, or -1.
int provision_parse_answer(const char* buf, size_t n);
// Asks the service: 0 with *sn (-1 when the answer held no serial), or one
// of the codes above.
int get_network_sn(int boardtype, int* sn);
// The whole provisioning step: asks, writes a serial above 0 to the EEPROM
// and reads the EEPROM back. 0 when a serial number was written.
int provision_serial_number(int boardtype);

// The identity part of the supervisor's start-up: reads the identity EEPROM
// into the serial number, the MAC address of cfg and the board ID; on a
// board whose EEPROM holds no record, applies the network settings (saving
// them when save_net is set), provisions a serial number and writes the
// default EDID when the input's EDID EEPROM holds none. Returns g_board_v2:
// 1 when the identity EEPROM exists.
int startup_identity(net_cfg_rec* cfg, int boardtype, int save_net);
