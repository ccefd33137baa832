// Records of the serial services: scfg, the serial settings kept in
// serial.cfg (also the body of QEL_RQ_SETSERIAL and QEL_RS_GETSERIAL), and
// serialdata, the body of a QEL_RQ_SETSERIALDATA message on the serial
// pass-through (TCP 8067). Little-endian images.
#pragma once
#include <cstddef>
#include <cstdint>

struct scfg {
  std::int32_t protocol;           // stored and logged only
  std::uint32_t const_baudrate;    // 0: each pass-through message brings its rate
  std::uint8_t reserved[24];       // kept as sent
};
static_assert(sizeof(scfg) == 32);
static_assert(offsetof(scfg, const_baudrate) == 4);

inline constexpr std::size_t SERIALDATA_MAX = 1032;

struct serialdata {
  std::uint32_t size;      // not checked
  std::int32_t data_len;   // number of data bytes, 0..1032
  std::uint8_t reserved[8];
  std::uint32_t baudrate;
  std::uint8_t data[SERIALDATA_MAX];
};
static_assert(sizeof(serialdata) == 1052);
static_assert(offsetof(serialdata, data_len) == 4 && offsetof(serialdata, baudrate) == 16);
static_assert(offsetof(serialdata, data) == 20);
