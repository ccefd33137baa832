// Board network settings that arrive over the network (the control
// request QEL_RQ_SETBDINFO; the discovery request QEL_RQ_SETBOARDCONF has
// the same rules): DHCP or static mode from the address fields, the MAC
// address for each mode, the identity EEPROM's MAC address, the device
// name. The caller holds the settings lock and applies the result with
// net_modify afterwards.
#pragma once
#include "common/status_records.h"
#include "master/net_cfg.h"

// Takes the settings of b into cfg. All three addresses 0: DHCP, with a MAC
// address made from b's (first byte 0x32, second byte from the clock's
// microseconds); a non-zero mask, address and gateway with the gateway in
// the address's subnet, passing net_cfg_valid: static, with b's MAC address
// (a group address gets the first byte 0x30) unless the identity EEPROM of
// the board type boardtype holds one. A running DHCP client is ended first
// where the mode needs it. 0 when taken; -1 when the addresses are invalid
// ("<w>:master:board info network params invalid"), cfg unchanged.
int net_apply_bdinfo(const struct bdinfo* b, net_cfg_rec* cfg, int boardtype);
