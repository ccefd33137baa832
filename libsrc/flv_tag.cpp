#include "libsrc/flv_tag.h"

#include <cstdlib>
#include <cstring>

namespace {

// A rate's position is its MPEG-4 frequency index, used in both directions, so the order must not
// change.
const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int rate_index(int rate) {
  for (int i = 0; i < 13; i++)
    if (kRates[i] == rate) return i;
  return -1;
}

// Writes `bits` bits of v at bit position *pos (the bytes must be zero).
void put_bits(unsigned char* out, int* pos, uint32_t v, int bits) {
  // Highest bit first. Writing 4 in 4 bits at position 5 sets only bit position 6, which is 0x02
  // in the first byte.
  for (int i = bits - 1; i >= 0; i--, (*pos)++)
    if ((v >> i) & 1) out[*pos >> 3] |= static_cast<unsigned char>(0x80 >> (*pos & 7));
}

}  // namespace

int flv_reserve(FlvBuffer* b, uint32_t extra) {
  // Summed in 64 bits, so a large extra cannot wrap round and pass as small.
  const uint64_t need = static_cast<uint64_t>(b->len) + extra;
  if (need <= b->cap) return 0;
  if (need > FLV_TAG_HEADER + FLV_MAX_BODY + 4) return -1;
  // Capacity doubles from 16, so 100 bytes needed gives 128 and small appends seldom reallocate.
  uint64_t cap = 16;
  while (cap < need) cap <<= 1;
  // The result is kept apart until it is known to be good; on failure the old data is still valid
  // and owned by b.
  auto* d = static_cast<unsigned char*>(realloc(b->data, cap));
  if (!d) return -1;
  b->data = d;
  b->cap = static_cast<uint32_t>(cap);
  return 0;
}

int flv_append_data(FlvBuffer* b, const void* data, uint32_t len) {
  if (flv_reserve(b, len) < 0) return -1;
  // With len 0, data may be null, which memcpy does not allow.
  if (len) memcpy(b->data + b->len, data, len);
  b->len += len;
  // flv_tag_begin resets len but not total, so total runs on across tags.
  b->total += len;
  return 0;
}

int put_byte(FlvBuffer* b, unsigned v) {
  unsigned char c = static_cast<unsigned char>(v);
  return flv_append_data(b, &c, 1);
}

int put_be16(FlvBuffer* b, unsigned v) {
  unsigned char c[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return flv_append_data(b, c, 2);
}

int put_be24(FlvBuffer* b, uint32_t v) {
  unsigned char c[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v)};
  return flv_append_data(b, c, 3);
}

int put_be32(FlvBuffer* b, uint32_t v) {
  unsigned char c[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return flv_append_data(b, c, 4);
}

void rewrite_amf_be24(FlvBuffer* b, uint32_t pos, uint32_t v) {
  // Only bytes already written can be patched; a position beyond them is ignored and len does not
  // change.
  if (pos + 3 > b->len) return;
  b->data[pos] = static_cast<unsigned char>(v >> 16);
  b->data[pos + 1] = static_cast<unsigned char>(v >> 8);
  b->data[pos + 2] = static_cast<unsigned char>(v);
}

void flv_free(FlvBuffer* b) {
  // The buffer is reset after this, so it can be filled again or freed twice.
  free(b->data);
  *b = FlvBuffer{};
}

int flv_tag_begin(FlvBuffer* b, int type, uint32_t ts) {
  // Keeps the allocation for the next tag and drops the previous tag's bytes.
  b->len = 0;
  // The first zero is the body size, filled in later. The timestamp goes out as its low 24 bits,
  // then its top 8: 0x01020304 becomes 02 03 04 01.
  if (put_byte(b, static_cast<unsigned>(type)) < 0 || put_be24(b, 0) < 0 || put_be24(b, ts & 0xFFFFFF) < 0 ||
      put_byte(b, ts >> 24) < 0 || put_be24(b, 0) < 0)
    return -1;
  return 0;
}

int flv_tag_end(FlvBuffer* b) {
  // flv_reserve rounds capacity up, so a body over the limit may have fitted; it is refused here.
  if (b->len < FLV_TAG_HEADER || b->len - FLV_TAG_HEADER > FLV_MAX_BODY) return -1;
  const uint32_t body = b->len - FLV_TAG_HEADER;
  rewrite_amf_be24(b, 1, body);
  // The trailing size counts the header as well: a body of 100 bytes gives 111.
  return put_be32(b, body + FLV_TAG_HEADER);
}

int flv_tag_end_before(FlvBuffer* b, uint32_t tail) {
  if (b->len < FLV_TAG_HEADER) return -1;
  const uint64_t body = static_cast<uint64_t>(b->len - FLV_TAG_HEADER) + tail;
  if (body > FLV_MAX_BODY) return -1;
  rewrite_amf_be24(b, 1, static_cast<uint32_t>(body));
  b->total += tail;
  return 0;
}

// The readers do not know the length of p. The caller makes sure the bytes are there, and the
// return is always 1.
int Read8(const unsigned char* p, uint32_t* pos, uint32_t* v) {
  *v = p[*pos];
  *pos += 1;
  return 1;
}

int Read24(const unsigned char* p, uint32_t* pos, uint32_t* v) {
  const unsigned char* q = p + *pos;
  *v = (static_cast<uint32_t>(q[0]) << 16) | (static_cast<uint32_t>(q[1]) << 8) | q[2];
  *pos += 3;
  return 1;
}

int Read32(const unsigned char* p, uint32_t* pos, uint32_t* v) {
  uint32_t hi;
  Read8(p, pos, &hi);
  uint32_t lo;
  Read24(p, pos, &lo);
  *v = (hi << 24) | lo;
  return 1;
}

// Undoes the timestamp order of flv_tag_begin, unlike Read32: 02 03 04 01 gives 0x01020304.
int ReadTime(const unsigned char* p, uint32_t* pos, uint32_t* v) {
  uint32_t lo, hi;
  Read24(p, pos, &lo);
  Read8(p, pos, &hi);
  *v = (hi << 24) | lo;
  return 1;
}

int flv_avc_sequence_header(FlvBuffer* b, const unsigned char* sps, uint32_t sps_len, const unsigned char* pps,
                            uint32_t pps_len) {
  // Bytes 1 to 3 of the SPS are copied below, and both lengths must fit their 16-bit fields.
  if (sps_len < 4 || sps_len > 0xFFFF || pps_len < 1 || pps_len > 0xFFFF) return -1;
  const unsigned char head[] = {0x17, 0x00, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  if (flv_append_data(b, head, sizeof head) < 0 || put_be16(b, sps_len) < 0 || flv_append_data(b, sps, sps_len) < 0 ||
      put_byte(b, 1) < 0 || put_be16(b, pps_len) < 0 || flv_append_data(b, pps, pps_len) < 0)
    return -1;
  return 0;
}

// The rate field has two bits, so 48000 and other rates share the 44100 code; flv_aac_config
// carries the real one. 44100, 16 bits and stereo give 0xAF.
unsigned flv_aac_sound_format(int samplerate, int bits, int channels) {
  unsigned v = 0xA0;
  if (samplerate == 5512)
    v |= 0x00;
  else if (samplerate == 11025)
    v |= 0x04;
  else if (samplerate == 22050)
    v |= 0x08;
  else
    v |= 0x0C;
  if (bits != 8) v |= 2;
  if (channels != 1) v |= 1;
  return v;
}

// out needs 8 bytes. A listed rate takes 33 bits, so 5 bytes: 44100 stereo gives 12 10 56 E5 00.
// An unlisted rate takes 57 bits, so 8 bytes.
int flv_aac_config(unsigned char* out, int samplerate, int channels) {
  memset(out, 0, 8);
  int pos = 0;
  put_bits(out, &pos, 2, 5);  // AAC-LC
  const int idx = rate_index(samplerate);
  if (idx >= 0) {
    put_bits(out, &pos, static_cast<uint32_t>(idx), 4);
  } else {
    // Index 15 announces that the rate itself follows in 24 bits.
    put_bits(out, &pos, 15, 4);
    put_bits(out, &pos, static_cast<uint32_t>(samplerate) & 0xFFFFFF, 24);
  }
  put_bits(out, &pos, static_cast<uint32_t>(channels > 0 && channels < 8 ? channels : 2), 4);
  put_bits(out, &pos, 0, 3);       // 1024-sample frames, no core coder, no extension
  put_bits(out, &pos, 0x2B7, 11);  // sync extension: no SBR present
  put_bits(out, &pos, 5, 5);
  put_bits(out, &pos, 0, 1);
  return (pos + 7) / 8;
}

int adts_parse(const unsigned char* p, int len, AdtsInfo* info) {
  // The mask ignores the version and checksum bits, so F1 and F9 pass, while a non-zero layer such
  // as FB does not.
  if (len < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
  info->header_len = (p[1] & 1) ? 7 : 9;
  const int idx = (p[2] >> 2) & 0x0F;
  // Indexes 13 to 15 give rate 0 though the parse still succeeds, so the caller has to look at the
  // rate.
  info->samplerate = idx < 13 ? kRates[idx] : 0;
  info->channels = ((p[2] & 1) << 2) | (p[3] >> 6);
  return 1;
}
