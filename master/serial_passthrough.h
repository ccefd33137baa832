// The serial pass-through: a client connects to TCP 8067 and sends one
// QEL_RQ_SETSERIALDATA message; its data bytes go out of the board's serial
// port at the rate fixed in serial.cfg, or else at the rate the message
// names. Nothing is read from the port and nothing is answered.
#pragma once
#include <atomic>
#include <cstdint>

#include "common/serial_records.h"

inline constexpr std::uint16_t SERIAL_PASSTHROUGH_PORT = 8067;
// Smallest valid message (msghead + serialdata) and the most one receive takes.
inline constexpr int SERIAL_MSG_MIN = 1056;
inline constexpr int SERIAL_MSG_MAX = 1072;

// Set by the control requests that rewrote serial.cfg; the pass-through
// reads the file again before it waits for its next connection.
extern std::atomic<int> serial_flg;
// The port the thread binds (tests set 0 for any free port) and the one it
// got once it listens.
extern std::atomic<std::uint16_t> serial_listen_port;
extern std::atomic<std::uint16_t> serial_bound_port;

// Thread entry; arg points to the board type. Detaches itself and serves
// one connection at a time while its socket works.
void* serialThrFxn(void* arg);
// Opens and configures the board's serial port for the baud rate (8N1, raw,
// 1-s read time-out); the descriptor, or -1.
int setup_com(unsigned int baudrate, int boardtype);
// The rate the port is set to for a requested one: the supported rates up to
// 57600 unchanged, anything else 115200.
unsigned int serial_effective_baud(unsigned int baudrate);
// Reads serial.cfg into *cfg (zeroed first); 0, or -1 when the file is
// missing (errno set) and -2 when it is shorter than 32 bytes.
int serial_read_scfg(scfg* cfg);
// Handles one accepted connection: one receive, checks, the write to the
// port. The caller closes the connection.
void serial_handle_connection(int conn, const scfg& cfg, int boardtype);
