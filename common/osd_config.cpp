/*
 * Converts the overlay settings between their byte image and the structs, one field at a time, so
 * neither buffer alignment nor host byte order matters. Decoding and encoding walk the same
 * offsets and carry the unused fields and the head along, so an image survives a round trip
 * unchanged. A change of layout has to be made in both directions.
 */
#include "common/osd_config.h"

#include <cstring>

namespace {

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not shift
// into a sign bit.
int32_t get_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
void put_i32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

void decode_region(const uint8_t* p, OSD_Region* r) {
  r->unused0 = get_i32(p + 0);
  r->enable = get_i32(p + 4);
  r->unused8 = get_i32(p + 8);
  r->x = get_i32(p + 12);
  r->y = get_i32(p + 16);
  for (int i = 0; i < OSD_TEXT_MAX; i++)
    r->text[i] = static_cast<uint16_t>(p[20 + 2 * i] | p[21 + 2 * i] << 8);
  r->text_len = get_i32(p + 148);
  memcpy(r->unused152, p + 152, sizeof r->unused152);
}

void encode_region(const OSD_Region& r, uint8_t* p) {
  put_i32(p + 0, r.unused0);
  put_i32(p + 4, r.enable);
  put_i32(p + 8, r.unused8);
  put_i32(p + 12, r.x);
  put_i32(p + 16, r.y);
  for (int i = 0; i < OSD_TEXT_MAX; i++) {
    p[20 + 2 * i] = static_cast<uint8_t>(r.text[i]);
    p[21 + 2 * i] = static_cast<uint8_t>(r.text[i] >> 8);
  }
  put_i32(p + 148, r.text_len);
  memcpy(p + 152, r.unused152, sizeof r.unused152);
}

}  // namespace

int osd_config_decode(const uint8_t* buf, size_t len, OSD_Config* out) {
  // A longer buffer is accepted and its tail ignored; on -1 nothing has been written to out.
  if (!buf || !out || len < OSD_CONFIG_SIZE) return -1;
  memcpy(out->head, buf, sizeof out->head);
  for (int i = 0; i < OSD_REGION_COUNT; i++)
    decode_region(buf + 8 + i * sizeof(OSD_Region), &out->region[i]);
  return 0;
}

void osd_config_encode(const OSD_Config& cfg, uint8_t out[OSD_CONFIG_SIZE]) {
  memcpy(out, cfg.head, sizeof cfg.head);
  // The head takes 8 bytes and a region 180, so the regions land at 8 and 188.
  for (int i = 0; i < OSD_REGION_COUNT; i++)
    encode_region(cfg.region[i], out + 8 + i * sizeof(OSD_Region));
}
