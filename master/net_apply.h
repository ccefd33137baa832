// A change of the board's network settings asked for over the network: the
// new settings built from a received bdinfo (the control protocol's board
// information request and the discovery protocol's board configuration
// share it) and checked with the rules the start-up applies to the stored
// file, and the apply to eth0 with saving. The apply runs outside the
// settings lock; the asynchronous form hands it to one worker thread, so
// that a DHCP client's wait never blocks the thread that took the request.
#pragma once
#include "common/status_records.h"
#include "master/net_cfg.h"

// The settings a bdinfo asks for, from the current ones:
// - address, mask and gateway all 0: DHCP, with the body's MAC address whose
//   first byte becomes 0x32 and second the low byte of the current
//   microseconds;
// - otherwise static: address, mask, gateway and MAC from the body (a group
//   MAC gets the first byte 0x30), then the identity EEPROM's MAC address of
//   this board (its own type, not the body's) when it holds one;
// - the device name from the body.
// 0 with *out filled; -1 ("<w>:master:board info network params invalid")
// when the result does not pass net_cfg_valid or a mask of 0 comes with an
// address or a gateway; *out is then unchanged.
int net_cfg_from_bdinfo(const struct bdinfo* b, const net_cfg_rec* cur, int boardtype, net_cfg_rec* out);

// Applies net_cfg (copied under the settings lock, which is not held while
// eth0 changes) and saves it; one apply at a time. net_modify's result.
int net_apply_now(void);
// Hands the apply to the worker thread and returns at once. The worker
// applies the latest net_cfg (requests that arrive meanwhile are served by
// one more apply) and then asks the main loop for the encoder restart.
void net_apply_async(void);
