/*
 * Builds and checks the 24-byte serial frames. A sender makes a frame, fills its data and seals it
 * again, because the checksum set at creation covers zero data only. A receiver gets the frame
 * length for a valid frame, or else the code of the first test that failed.
 */
#include "common/serial_frame.h"

#include <cstring>

std::uint8_t serialframe_sum(const std::uint8_t* frame) {
  unsigned sum = 0;
  for (int i = 2; i <= 21; ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum);
}

int serialframe_check(const std::uint8_t* buf, int len) {
  if (buf == nullptr || len <= 0) return SERIALFRAME_NODATA;
  // Length is tested before the sync bytes, so a short run reports SHORT even when it begins
  // wrongly.
  if (len < SERIALFRAME_LEN) return SERIALFRAME_SHORT;
  if (buf[0] != SERIALFRAME_SYNC0 || buf[1] != SERIALFRAME_SYNC1) return SERIALFRAME_BADSYNC;
  switch (buf[2]) {
    case SERIAL_INFO_VIDEOSETTING:
    case SERIAL_INFO_STATUS:
    case SERIAL_INFO_GETDEVICEINFO:
    case SERIAL_INFO_DEVICEINFO:
    case SERIAL_INFO_UPDATEPROGRESS:
    case SERIAL_INFO_REBOOT:
      break;
    default:
      return SERIALFRAME_BADTYPE;
  }
  if (buf[22] != serialframe_sum(buf)) return SERIALFRAME_BADSUM;
  if (buf[23] != SERIALFRAME_END) return SERIALFRAME_BADEND;
  return SERIALFRAME_OK;
}

serialframe serialframe_make(std::uint8_t infotype) {
  serialframe f;
  std::memset(&f, 0, sizeof f);
  f.sync[0] = SERIALFRAME_SYNC0;
  f.sync[1] = SERIALFRAME_SYNC1;
  f.infotype = infotype;
  f.end = SERIALFRAME_END;
  serialframe_seal(&f);
  return f;
}

void serialframe_seal(serialframe* f) { f->checksum = serialframe_sum(reinterpret_cast<const std::uint8_t*>(f)); }

void serialframe_put16(serialframe* f, int off, std::uint16_t v) {
  // Offsets count from the frame start but data begins at byte 3, so off 3 fills data[0] and
  // data[1], high byte first.
  f->data[off - 3] = static_cast<std::uint8_t>(v >> 8);
  f->data[off - 2] = static_cast<std::uint8_t>(v);
}

std::uint16_t serialframe_get16(const std::uint8_t* frame, int off) {
  return static_cast<std::uint16_t>(frame[off] << 8 | frame[off + 1]);
}
