/*
 * Writes and recognises the common message header; validity rests on length and magic, never on
 * the code.
 */
#include "common/msghead.h"

#include <cstring>

msghead msghead_make(std::uint8_t code) {
  msghead h;
  std::memcpy(h.magic, "qel", 3);
  h.code = code;
  return h;
}

bool msghead_valid(const void* buf, std::size_t len) {
  return buf != nullptr && len >= sizeof(msghead) && std::memcmp(buf, "qel", 3) == 0;
}
