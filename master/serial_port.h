// The board's serial port as the serial services drive it: the speed table,
// raw 8N1-style set-up with the old settings kept for a reset, the fixed rate
// of serial.cfg, complete (and drained) writes and single reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <termios.h>

// The serial device of a board: /dev/ttyO1 on the DM8107 boards, else /dev/tts/1.
const char* serial_device(int boardtype);

// Writes every byte (waiting while the port cannot take more; a port that
// takes nothing for stall_ms is given up), then waits until the terminal has
// sent them. True when all went out.
bool serial_write_all(int fd, const std::uint8_t* data, std::size_t len, int stall_ms);

// The speed code of a rate: 921600 down to 50 as the terminal knows them,
// anything else 38400 ("[serialCfg]: Unsupported baudrate, use 38400 instead!").
speed_t speed_to_flag(int baud);
// Raw input and output at the rate with 5..8 data bits, parity 0 none, 1 odd,
// 2 even, and 1 or 2 stop bits; a read returns once one byte is there. The
// settings found are kept for reset_port; the port is flushed. 0, or -1.
int setup_port(int fd, int baud, int databits, int parity, int stopbits);
// Puts back the settings setup_port found. 0, or -1 (nothing was kept).
int reset_port(int fd);
// The fixed rate of serial.cfg ("[serialCfg]: baudrate = %d"); -1 without a
// readable file.
int getBaud(void);
// Writes len bytes whole ("[serialCfg]: Write error %s" on failure); the
// number written, or -1.
int write_data(int fd, const void* buf, int len);
// One read of at most size - 1 bytes, the text terminated behind them
// ("[serialCfg]: Read error %s" on failure); the number read, or -1.
int read_data(int fd, char* buf, int size);
