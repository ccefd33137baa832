// The simulated board's video receiver: which signal arrives (from the
// scenario <root>/sim/input and what the capture driver was told), the
// receiver's standard numbers, and its register images. The registers are
// reached over two routes, the capture driver's private requests and
// /dev/i2c/0, and live in files under <root>/sim/receiver/ so that every
// process of the board sees the same chip. Writes are logged in
// <root>/sim/receiver.log as "<monotonic ms> <bus> <addr> <reg> <value>".
#pragma once
#include <cstdint>
#include <string>

#include "platform/board/capture_if.h"

// The receiver chip behind the capture driver, by board type: the VGA/YPbPr
// receiver of board type 3 numbers its standards with V4L2-style bit masks,
// the HDMI/DVI receiver (board types 1, 5, 9 and the others) with its own
// enumeration, the SDI receiver (board type 7) with another.
enum SimReceiverKind { SIM_RX_BITMASK, SIM_RX_ADV7441, SIM_RX_GV7601 };
SimReceiverKind sim_receiver_kind();
// The board's own input family: "vga", "hdmi" or "sdi".
const char* sim_board_family();

// One standard the receiver knows: its number and the timing it selects.
struct SimStdRow {
  uint64_t number;
  const char* family;
  int width, height, refresh, interlaced;
};
// Rows of a receiver (ending with a row whose family is nullptr).
const SimStdRow* sim_std_rows(SimReceiverKind kind);
// The timing a standard number selects; nullptr when it selects none
// (auto and custom numbers).
const SimStdRow* sim_std_lookup(SimReceiverKind kind, uint64_t number);

// What the capture driver was told, kept in <root>/sim/video0.state.
struct SimDriverState {
  uint64_t std = 0;       // last S_STD; 0 none yet
  int width = 0;          // negotiated picture size (S_FMT)
  int height = 0;
  uint32_t pixelformat = 0;
};
SimDriverState sim_driver_state_load();
int sim_driver_state_store(const SimDriverState& st);

// The signal at the input now.
struct SimSignal {
  bool present = true;
  std::string family;
  int width = 1280, height = 720, refresh = 60, interlaced = 0;
  int free_run = 1;
  std::string source = "pattern";
  int still_auto = 0, querystd_eagain = 0;
  long long stamp = 0;  // change stamp of the scenario file
};
// Also keeps the receiver's embedded-audio file (/proc/adv7441/audio or
// /proc/gv7601/audio under the root) at the scenario's audio_rate.
SimSignal sim_signal_current();
// The receiver's answer to a standard query for a signal (without the
// scenario's still-detecting and EAGAIN knobs).
uint64_t sim_querystd_number(const SimSignal& sig);
// Total lines of one field (one frame when progressive) of a timing.
int sim_lines_per_field(int height, int interlaced);

// The chips on I2C bus 0 (7-bit addresses): 0x35 and 0x21 HDMI/DVI receiver,
// 0x5C VGA receiver, 0x37 EDID RAM, 0x34 and 0x22 the HDMI and CP maps of the
// receiver the serial control protocol measures.
bool sim_rx_present(int addr);
// Register access; bus names the route in the log ("i2c0", "video0").
// The measurement registers (0x35: 0x07-0x0A, 0x21: 0xB1-0xB4, 0x5C: 0x37,
// 0x38, 0x34: 0x07-0x0A, 0x22: 0xA3, 0xA4, 0xB1, 0xB2) are computed from the signal and ignore writes. Failure: -1 with
// errno (ENXIO: no chip at the address; or an injected fault, see
// sim_rx_fault).
int sim_rx_read(const char* bus, int addr, int reg, uint8_t* val);
int sim_rx_write(const char* bus, int addr, int reg, uint8_t val);
// The SDI receiver's 16-bit registers (0 .. 4095).
int sim_spi_read(int reg, uint16_t* val);
int sim_spi_write(int reg, uint16_t val);
// Injected register faults: a line "i2c /dev/i2c/0@0x21:0xb1 EIO [count]" in
// <root>/sim/faults fails that register's accesses (both routes).
int sim_rx_fault(int addr, int reg);

// The capture window the driver applies (<root>/sim/capture_window).
capture_window_rec sim_capwin_load();
int sim_capwin_store(const capture_window_rec& w);
// The custom standard last set (<root>/sim/customstd.bin); false when none.
bool sim_customstd_load(adv7441_params* p);
int sim_customstd_store(const adv7441_params& p);
