// The serial control protocol on the board's serial port: 24-byte frames
// that set the video standard and encoding values, ask for the device
// information, reboot or recover the board, and an update package that the
// installer receives on the same port; a status frame goes out every 200 ms.
// The reader thread serialCfgThrFxn owns the port's input; its sender
// thread sendStatusFxn writes the status frames and is paused whenever the
// reader writes a frame of its own or runs the installer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "common/serial_frame.h"

// The port's fixed set-up and the sender's period.
inline constexpr int SERIALCFG_BAUD = 38400;
inline constexpr int SERIALCFG_PERIOD_MS = 200;
inline constexpr int SERIALCFG_READ_SIZE = 16384;

// Status exchange with the encoder over /dev/shm/fifo_m2s_slave_status
// (requests) and /dev/shm/fifo_s2m_slave_status (answers), little-endian.
enum {
  SLAVE_STATUS_GET = 1,      // status bytes asked for
  SLAVE_STATUS_SETWIN = 3,   // set the capture window
  SLAVE_STATUS_GETWIN = 4,   // capture window asked for
};
struct Fifo_Slave_Status {
  char magic[4];  // "qelf"
  std::int32_t type;
  std::uint8_t status[2];
  std::uint8_t verbose;
  std::uint8_t reserved;
  std::int32_t x;  // the two capture-window offsets
  std::int32_t y;
  std::int32_t width;
  std::int32_t height;
};
static_assert(sizeof(Fifo_Slave_Status) == 28);
static_assert(offsetof(Fifo_Slave_Status, status) == 8 && offsetof(Fifo_Slave_Status, verbose) == 10);
static_assert(offsetof(Fifo_Slave_Status, x) == 12 && offsetof(Fifo_Slave_Status, height) == 24);

// The argument of serialCfgThrFxn: the main loop's mutex and the restart
// flags it guards (a changed standard restarts the encoder). quit, when
// given, ends both threads once it is non-zero (the system never sets it).
struct SerialCfgArgs {
  pthread_mutex_t* mutex;
  std::atomic<int>* restart_flg;
  std::atomic<int>* restart_needed;
  std::atomic<int>* quit;
};

// Sender states.
enum { SENDER_PAUSE = 0, SENDER_RUN = 1, SENDER_PAUSED = 2 };

// What the reader and the sender share; the mutex guards the sender state
// and the outgoing frame.
struct SerialCfgState {
  int fd = -1;
  int boardtype = 0;
  int sender = SENDER_RUN;
  bool sender_started = false;
  int period_ms = SERIALCFG_PERIOD_MS;
  unsigned frames = 0;
  serialframe frame{};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  int fifo_m2s = -1;
  int fifo_s2m = -1;
  SerialCfgArgs* arg = nullptr;
};

// Thread entry; arg is a SerialCfgArgs. (void*)1 when the port cannot be
// opened or set up; otherwise it serves the port for ever (or until quit).
void* serialCfgThrFxn(void* arg);
// The status sender; arg is the SerialCfgState.
void* sendStatusFxn(void* arg);

// Handles the frame at the start of the pending bytes: 24 (one frame
// handled), 0 (fewer than 24 bytes: wait), or a SERIALFRAME_* error code.
int doPacketCmd(SerialCfgState* st, const std::uint8_t* buf, int len);
// Applies a SERIAL_INFO_VIDEOSETTING frame to the settings, the running
// encoder and the settings file. 0.
int doVideoSetting(SerialCfgState* st, const std::uint8_t* frame);
// Handles every whole frame and update package at the start of the pending
// bytes (n of them); returns how many bytes stay pending (moved to the start).
int serial_cfg_handle_pending(SerialCfgState* st, std::uint8_t* pending, int n);

// The input receiver's measurement.
struct SerialVideoInput {
  int signal;  // 1 a signal is there
  int width;
  int height;  // of a field for interlaced inputs
  int hz;      // frame (field) rate; 0 when the receiver measured no timing
};
// 0, or -1 when the receiver cannot be read (then no signal).
int getVideoInput(SerialVideoInput* in);
// The encoder's two status bytes (1, 1 when it does not answer).
int getBoardStatus(SerialCfgState* st, std::uint8_t status[2], int verbose);
// The running settings and the capture window as the status frame carries them.
struct SerialRunParams {
  std::uint8_t std_code;
  std::uint8_t framerate;
  std::uint16_t kbps;
  std::uint8_t iinterval;
  std::uint8_t ratecontrol;  // 1 CBR, 2 VBR
  std::uint16_t x, y;
};
int getRunParams(SerialCfgState* st, SerialRunParams* rp, int verbose);
// Builds the status frame into *out (and, with automatic detection on,
// follows the input to a new standard). 0.
int makeStatus(SerialCfgState* st, serialframe* out, int verbose);

// The standard codes of the frames: 2..12 name a standard; 0 for a name
// outside the list. serial_std_name gives nullptr for codes outside 2..12.
int serial_std_code(const char* name);
const char* serial_std_name(int code);
// The capture size of a standard name (a field for the interlaced ones).
void serial_std_size(const char* name, int* width, int* height);
// The standard an input measurement selects, or nullptr.
const char* serial_std_for_input(int width, int height, int hz);
