/*
 * Converts between FIFO records and byte buffers by copying whole structs, so the struct layout is
 * the wire format. fifo_m2s_record_len does the framing that fifo_m2s_decode relies on. The
 * encoder and decoders return 0 when there is no complete record, otherwise the length by which a
 * caller can step to the next one.
 */
#include "common/fifo_records.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

DynamicParam dynamicparam_make(std::int32_t kbps, std::int32_t fps, std::int32_t idr) {
  DynamicParam p;
  // Clears reserved as well, so that no stray stack bytes go out with the record.
  std::memset(&p, 0, sizeof p);
  p.size = sizeof p;
  p.videobitrate = kbps;
  p.videofps = fps;
  p.videoidrinterval = idr;
  return p;
}

std::size_t fifo_m2s_encode(void* out, std::size_t cap, const char* magic, std::int32_t type,
                            const DynamicParam* param) {
  const bool with_param = type == FIFO_M2S_DYNAMIC_PARAMS;
  const std::size_t len = with_param ? FIFO_M2S_VIDEO_LEN : sizeof(Fifo_M2S_Msg);
  // Everything is checked before the first write, so a return of 0 leaves out untouched.
  if (out == nullptr || magic == nullptr || cap < len || (with_param && param == nullptr)) return 0;
  Fifo_M2S_Msg head;
  std::memcpy(head.magic, magic, sizeof head.magic);
  head.type = type;
  auto* p = static_cast<unsigned char*>(out);
  std::memcpy(p, &head, sizeof head);
  if (with_param) std::memcpy(p + sizeof head, param, sizeof *param);
  return len;
}

std::size_t fifo_m2s_record_len(const void* buf, std::size_t len) {
  if (buf == nullptr || len < sizeof(Fifo_M2S_Msg)) return 0;
  std::int32_t type;
  // buf may have any alignment, so the type is copied out instead of being read through a cast
  // pointer.
  std::memcpy(&type, static_cast<const unsigned char*>(buf) + offsetof(Fifo_M2S_Msg, type),
              sizeof type);
  // With 12 bytes there, type 256 gives 8, but type 512 gives 0 until all 44 have come.
  const std::size_t need = type == FIFO_M2S_DYNAMIC_PARAMS ? FIFO_M2S_VIDEO_LEN : sizeof(Fifo_M2S_Msg);
  return len >= need ? need : 0;
}

std::size_t fifo_m2s_decode(const void* buf, std::size_t len, Fifo_M2S_Msg* head,
                            DynamicParam* param) {
  const std::size_t n = fifo_m2s_record_len(buf, len);
  if (n == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(buf);
  Fifo_M2S_Msg h;
  std::memcpy(&h, p, sizeof h);
  if (head) *head = h;
  if (param && h.type == FIFO_M2S_DYNAMIC_PARAMS) std::memcpy(param, p + sizeof h, sizeof *param);
  return n;
}

bool fifo_m2s_magic_is(const Fifo_M2S_Msg& head, const char* magic) {
  return magic != nullptr && std::memcmp(head.magic, magic, sizeof head.magic) == 0;
}

dynamic_params dynamic_params_make(std::int32_t port, const char* ip, std::int32_t iframe) {
  dynamic_params d;
  std::memset(&d, 0, sizeof d);
  d.port = port;
  // At most 15 characters are copied, so the last byte stays 0 from the memset and the text is
  // terminated.
  if (ip) std::memcpy(d.ip, ip, strnlen(ip, sizeof d.ip - 1));
  d.iframe = iframe;
  return d;
}

std::size_t dynamic_params_decode(const void* buf, std::size_t len, dynamic_params* out) {
  if (buf == nullptr || out == nullptr || len < sizeof(dynamic_params)) return 0;
  std::memcpy(out, buf, sizeof *out);
  out->ip[sizeof out->ip - 1] = '\0';
  return sizeof *out;
}

long fifo_drain(int fd) {
  unsigned char junk[512];
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, junk, sizeof junk);
    if (n > 0) {
      total += n;
      continue;
    }
    // An interrupted read is retried; end of file, an empty queue (EAGAIN) or another error ends
    // the loop. On a blocking descriptor the read would wait instead.
    if (n < 0 && errno == EINTR) continue;
    return total;
  }
}
