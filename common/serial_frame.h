// The frames of the serial control protocol: 24 bytes on the board's serial
// line, 0xF5 0xA8, an infotype, 19 data bytes, a checksum (the sum of the
// infotype and the data bytes modulo 256) and 0xF6. Numbers of more than one
// byte inside a frame are big-endian.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int SERIALFRAME_LEN = 24;
inline constexpr std::uint8_t SERIALFRAME_SYNC0 = 0xF5;
inline constexpr std::uint8_t SERIALFRAME_SYNC1 = 0xA8;
inline constexpr std::uint8_t SERIALFRAME_END = 0xF6;

// Infotypes (in: to the board; out: from it).
enum : std::uint8_t {
  SERIAL_INFO_VIDEOSETTING = 0x01,    // in: standard and encoding values
  SERIAL_INFO_STATUS = 0x02,          // out: the periodic status
  SERIAL_INFO_GETDEVICEINFO = 0x50,   // in: no data
  SERIAL_INFO_DEVICEINFO = 0x51,      // out: board type, application version
  SERIAL_INFO_UPDATEPROGRESS = 0x52,  // out: update state and error code
  SERIAL_INFO_REBOOT = 0x54,          // in: 1 reboot, 2 recovery
};

struct serialframe {
  std::uint8_t sync[2];   // 0xF5 0xA8
  std::uint8_t infotype;
  std::uint8_t data[19];  // frame bytes 3..21
  std::uint8_t checksum;  // sum of frame bytes 2..21 modulo 256
  std::uint8_t end;       // 0xF6
};
static_assert(sizeof(serialframe) == SERIALFRAME_LEN);
static_assert(offsetof(serialframe, infotype) == 2 && offsetof(serialframe, data) == 3);
static_assert(offsetof(serialframe, checksum) == 22 && offsetof(serialframe, end) == 23);

// What serialframe_check finds at the start of a byte run.
enum {
  SERIALFRAME_OK = SERIALFRAME_LEN,  // one whole, valid frame
  SERIALFRAME_SHORT = 0,             // fewer than 24 bytes: wait for more
  SERIALFRAME_NODATA = -1,
  SERIALFRAME_BADSYNC = -2,
  SERIALFRAME_BADTYPE = -3,
  SERIALFRAME_BADSUM = -4,
  SERIALFRAME_BADEND = -5,
};

// The sum of frame bytes 2..21 modulo 256.
std::uint8_t serialframe_sum(const std::uint8_t* frame);
// Checks the frame at the start of buf (len bytes there); one of the codes above.
int serialframe_check(const std::uint8_t* buf, int len);
// A new frame of the infotype with all data zero (checksum set).
serialframe serialframe_make(std::uint8_t infotype);
// Sets the checksum after the data were filled.
void serialframe_seal(serialframe* f);
// Big-endian 16-bit data at frame offset off (3..20).
void serialframe_put16(serialframe* f, int off, std::uint16_t v);
std::uint16_t serialframe_get16(const std::uint8_t* frame, int off);
// One data byte at frame offset off (3..21).
inline void serialframe_put8(serialframe* f, int off, std::uint8_t v) { f->data[off - 3] = v; }
