// Board network settings that arrive over the network (the control
// request QEL_RQ_SETBDINFO; the discovery request QEL_RQ_SETBOARDCONF has
// the same rules): DHCP or static mode from the address fields, the MAC
// address for each mode, the identity EEPROM's MAC address, the device
// name. The caller holds the settings lock and applies the result with
// net_modify afterwards, or with the apply below: outside the settings
// lock, and for the discovery thread in a worker of its own, so that a DHCP
// client's wait never blocks the thread that took the request.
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

// Applies net_cfg (copied under the settings lock, which is not held while
// eth0 changes; in DHCP mode its addresses are cleared first, as the apply
// clears them) and saves it; one apply at a time. net_modify's result.
int net_apply_now(void);
// Hands the apply to the worker thread and returns at once. The worker
// applies the latest net_cfg (requests that arrive meanwhile are served by
// one more apply) and then asks the main loop for the encoder restart.
void net_apply_async(void);
