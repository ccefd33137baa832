#include "libsrc/frame_pack.h"

#include <cstdio>
#include <cstring>

#include "libsrc/qmn_log.h"

// ---- bit helpers -----------------------------------------------------------

int eg_read_direct(const unsigned char* b, int* pos, int limit) {
  // A read outside the range still advances the position. Its -1 differs from both bit values, so
  // callers that test for != 0 or != 1 refuse a truncated input as well.
  if (*pos < 0 || *pos >= limit) {
    (*pos)++;
    return -1;
  }
  int bit = (b[*pos >> 3] >> (7 - (*pos & 7))) & 1;
  (*pos)++;
  return bit;
}

// Decodes an Exp-Golomb code: counts the zeros before the first 1, reads as many bits again and
// adds them to 2^zeros - 1. Bits 00101 give zeros = 2 and v = 1, so 3 + 1 = 4. At most 15 zeros
// are accepted, which keeps results within 0 to 65534 and leaves -1 free for failure.
int eg_read_ue(const unsigned char* b, int* pos, int limit) {
  int zeros = 0;
  for (;;) {
    int bit = eg_read_direct(b, pos, limit);
    if (bit < 0) return -1;
    if (bit) break;
    if (++zeros >= 16) {
      *pos += 33 - zeros;  // a code this long is not honoured: skip its 33-bit window
      return -1;
    }
  }
  unsigned v = 0;
  for (int i = 0; i < zeros; i++) {
    int bit = eg_read_direct(b, pos, limit);
    if (bit < 0) return -1;
    v = (v << 1) | static_cast<unsigned>(bit);
  }
  return static_cast<int>((1u << zeros) - 1 + v);
}

int eg_write_direct(unsigned char* b, int* pos, int bit) {
  unsigned char m = static_cast<unsigned char>(0x80 >> (*pos & 7));
  if (bit)
    b[*pos >> 3] |= m;
  else
    b[*pos >> 3] &= static_cast<unsigned char>(~m);
  (*pos)++;
  return 0;
}

// Writes value + 1 in binary behind one zero fewer than it has bits. Only 1 bits are stored, by
// OR, so the target must be zeroed beforehand; eg_write_direct, in contrast, also clears bits.
int eg_write_ue(unsigned char* b, int* pos, unsigned value) {
  // Widened to 64 bits so that adding 1 to the largest unsigned value cannot wrap to 0.
  const uint64_t code = static_cast<uint64_t>(value) + 1;
  int bits = 0;
  while ((code >> bits) > 1) bits++;
  const int len = 2 * bits + 1;
  for (int i = len - 1; i >= 0; i--) {
    if ((code >> i) & 1) b[*pos >> 3] |= static_cast<unsigned char>(0x80 >> (*pos & 7));
    (*pos)++;
  }
  return len;
}

// Neither buffer is bounds-checked here: the caller must know that count bits exist on both sides.
// Both positions end up advanced by count.
void BitCpyNew(const unsigned char* src, int* sp, unsigned char* dst, int* dp, int count) {
  for (int i = 0; i < count; i++) {
    int bit = (src[*sp >> 3] >> (7 - (*sp & 7))) & 1;
    (*sp)++;
    eg_write_direct(dst, dp, bit);
  }
}

// ---- raw packager and the I-to-IDR slice rewrite ---------------------------

namespace {

// Maps odd codes to positive values and even ones to zero or negative: 3 gives 2, 4 gives -2.
// Since -1 is a valid result (code 2), failure is reported as INT32_MIN, which no code can
// produce.
int read_se(const unsigned char* b, int* pos, int limit) {
  int k = eg_read_ue(b, pos, limit);
  if (k < 0) return INT32_MIN;
  return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

// Copies a NAL unit's payload (after its header byte) without emulation
// prevention bytes, at most cap bytes; gives the bytes written.
int unescape(const unsigned char* p, int len, unsigned char* out, int cap) {
  int n = 0, zeros = 0;
  for (int i = 0; i < len && n < cap; i++) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    // Accepting 0 here as well as 1 ends the unit at the third zero of a four-byte start code. The
    // two zeros before it are already in the output and stay counted.
    if (zeros >= 2 && p[i] <= 2) break;  // next start code
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out[n++] = p[i];
  }
  return n;
}

// Finds the NAL unit of the given type among the first `len` bytes; gives the
// offset of its header byte or -1.
int find_nal(const unsigned char* p, int len, int type) {
  for (int i = 0; i + 3 < len; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == type) return i + 3;
  return -1;
}

// The rewrite inserts an idr_pic_id after frame_num and swaps the 1-bit
// reference marking for the two IDR flags. That is only right when frame_num
// has 4 bits, there are frame pictures only, POC type 2 (nothing between
// frame_num and the marking in an I slice) and no redundant_pic_cnt.
bool parameter_sets_fit(const unsigned char* frame, int len) {
  int s = find_nal(frame, len, 7);
  int q = find_nal(frame, len, 8);
  if (s < 0 || q < 0) return false;
  // A parameter set longer than this is cut off, and a needed field beyond the cut then reads as
  // missing, which refuses the rewrite.
  unsigned char b[64];
  int n = unescape(frame + s + 1, len - s - 1, b, sizeof b);
  // The first 24 bits are the profile, constraint and level bytes, so the Exp-Golomb fields start
  // at bit 24.
  int lim = n * 8, pos = 24;
  if (n < 4) return false;
  const int profile = b[0];
  if (eg_read_ue(b, &pos, lim) < 0) return false;  // seq_parameter_set_id
  static const int high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool is_high = false;
  for (int h : high) is_high |= profile == h;
  // These profiles put extra fields ahead of log2_max_frame_num_minus4; unless they are stepped
  // over, every later field would be read from the wrong bit.
  if (is_high) {
    int chroma = eg_read_ue(b, &pos, lim);
    if (chroma < 0) return false;
    if (chroma == 3 && eg_read_direct(b, &pos, lim) < 0) return false;
    if (eg_read_ue(b, &pos, lim) < 0 || eg_read_ue(b, &pos, lim) < 0) return false;
    if (eg_read_direct(b, &pos, lim) < 0) return false;
    if (eg_read_direct(b, &pos, lim) != 0) return false;  // scaling matrices: not parsed
  }
  if (eg_read_ue(b, &pos, lim) != 0) return false;  // log2_max_frame_num_minus4
  if (eg_read_ue(b, &pos, lim) != 2) return false;  // pic_order_cnt_type
  if (eg_read_ue(b, &pos, lim) < 0) return false;   // max_num_ref_frames
  if (eg_read_direct(b, &pos, lim) < 0) return false;
  if (eg_read_ue(b, &pos, lim) < 0 || eg_read_ue(b, &pos, lim) < 0) return false;
  if (eg_read_direct(b, &pos, lim) != 1) return false;  // frame_mbs_only_flag

  n = unescape(frame + q + 1, len - q - 1, b, sizeof b);
  lim = n * 8;
  pos = 0;
  if (eg_read_ue(b, &pos, lim) < 0 || eg_read_ue(b, &pos, lim) < 0) return false;
  if (eg_read_direct(b, &pos, lim) < 0 || eg_read_direct(b, &pos, lim) < 0) return false;
  if (eg_read_ue(b, &pos, lim) != 0) return false;  // num_slice_groups_minus1
  if (eg_read_ue(b, &pos, lim) < 0 || eg_read_ue(b, &pos, lim) < 0) return false;
  // Skipping needs no check of its own: if it passes the end, the next read fails.
  pos += 3;  // weighted_pred_flag, weighted_bipred_idc
  for (int i = 0; i < 3; i++)
    if (read_se(b, &pos, lim) == INT32_MIN) return false;
  pos += 2;  // deblocking_filter_control_present_flag, constrained_intra_pred_flag
  return eg_read_direct(b, &pos, lim) == 0;  // redundant_pic_cnt_present_flag
}

bool start_code_like(const unsigned char* p) { return p[0] == 0 && p[1] == 0 && p[2] <= 3; }

}  // namespace

// The output is exactly two bytes longer because the header grows by exactly 16 bits: a 15-bit
// idr_pic_id and two flags come in, one marking bit goes out. Bit alignment is therefore unchanged
// and the slice data can be copied as whole bytes. The caller must have checked the parameter sets
// first, as the 4-bit frame_num is assumed here.
int ConvertIToIDR(const unsigned char* src, unsigned char* dst, int length, uint32_t* counter) {
  if (length < 2 || !counter) return -1;
  const int limit = (length - 1) * 8;  // bits after the NAL header byte
  const unsigned char* s = src + 1;
  unsigned char* d = dst + 1;
  // eg_write_ue only sets bits, so the zeros of its code depend on this clearing.
  memset(dst, 0, length + 2);
  dst[0] = 0x65;
  int sp = 0;
  if (eg_read_ue(s, &sp, limit) < 0) return -1;  // first_mb_in_slice
  const int slice_type = eg_read_ue(s, &sp, limit);
  if (slice_type != 2 && slice_type != 7) return -1;
  if (eg_read_ue(s, &sp, limit) < 0) return -1;  // pic_parameter_set_id
  // An IDR picture must have frame_num 0; the bits are carried over as they are.
  int frame_num = 0;
  for (int i = 0; i < 4; i++) {
    const int bit = eg_read_direct(s, &sp, limit);
    if (bit < 0) return -1;  // the slice ends inside frame_num
    frame_num = (frame_num << 1) | bit;
  }
  if (frame_num != 0) return -1;
  if (eg_read_direct(s, &sp, limit) != 0) return -1;  // adaptive marking: nothing to carry over
  const int marking_bit = sp - 1;
  // From here on the rest of the first byte is copied bit by bit.
  int tail_bits = (8 - (sp & 7)) & 7;
  if (sp + tail_bits > limit) return -1;
  // With first_mb 0, slice_type 7 and parameter set id 0, the marking bit is bit 13, so sp = 14,
  // tail_bits = 2 and sbyte = 2. On the output side dp reaches 13 + 15 + 2 + 2 = 32, which is byte
  // 4.
  const int sbyte = (sp + tail_bits) / 8;  // first source byte copied whole
  // An emulation prevention byte inside the bits we move would shift with them.
  for (int i = 0; i + 2 < sbyte + 2 && i + 2 < length - 1; i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 3) return -1;

  int rp = 0, dp = 0;
  BitCpyNew(s, &rp, d, &dp, marking_bit);  // header fields up to frame_num
  // Values 127 to 254 are exactly those whose code takes 15 bits (codes 128 to 255). A zeroed
  // scratch starts at 127, and after 254 the count returns there, so consecutive rewritten
  // pictures get different ids.
  if (*counter > 254 || *counter < 127) *counter = 127;
  eg_write_ue(d, &dp, *counter);
  (*counter)++;
  eg_write_direct(d, &dp, 0);  // no_output_of_prior_pics_flag
  eg_write_direct(d, &dp, 0);  // long_term_reference_flag
  rp = marking_bit + 1;
  BitCpyNew(s, &rp, d, &dp, tail_bits);
  // Both positions are now on byte boundaries, dp 16 bits ahead of rp, so this copy ends exactly
  // at length + 2.
  memcpy(d + dp / 8, s + rp / 8, length - 1 - rp / 8);
  const int out = length + 2;
  // The rewritten bits must not form a start code or need emulation prevention.
  for (int i = 0; i < dp / 8 + 1 && i + 2 < out - 1; i++)
    if (start_code_like(d + i)) return -1;
  return out;
}

bool qel_pack_params_fit_idr(const unsigned char* frame, int len) { return parameter_sets_fit(frame, len); }

int packet_nil(unsigned char* dst, const Qel_Mmnp_AvData* av, unsigned char* scratch) {
  const unsigned char* f = av->data;
  const int len = av->len;
  static const unsigned char sps[5] = {0, 0, 0, 1, 0x67};
  static const unsigned char islice[5] = {0, 0, 0, 1, 0x61};
  int p = -1;
  if (scratch && (av->type == 4 || av->type == 5) && len > 5 && memcmp(f, sps, 5) == 0) {
    for (int i = 0; i < len - 5 && i <= 255; i++)
      if (memcmp(f + i, islice, 5) == 0) {
        p = i;
        break;
      }
  }
  // Passing p + 4 ends the search just before the slice's header byte, so only parameter sets
  // ahead of the slice count.
  if (p >= 0 && parameter_sets_fit(f, p + 4)) {
    const int prefix = p + 4;
    // The rewrite handles at most 256 bytes; because the shift is whole bytes, the rest of the
    // frame follows it unchanged.
    const int window = len - prefix < 256 ? len - prefix : 256;
    uint32_t counter;
    memcpy(&counter, scratch + QEL_PACK_IDR_COUNTER, 4);
    // The conversion can advance the counter and still fail its last check, so it works on a copy
    // that is stored only on success.
    uint32_t next = counter;
    const int conv = ConvertIToIDR(f + prefix, dst + prefix, window, &next);
    if (conv > 0) {
      memcpy(scratch + QEL_PACK_IDR_COUNTER, &next, 4);
      memcpy(dst, f, prefix);
      memcpy(dst + prefix + conv, f + prefix + window, len - prefix - window);
      return len + 2;
    }
  }
  // Also reached after a failed rewrite, where it overwrites whatever that left in dst.
  memcpy(dst, f, len);
  return len;
}

// ---- MPEG-TS packager -------------------------------------------------------

void qel_pack_ts_config(qelts_config* c, bool audio) {
  *c = qelts_config{};
  c->size = sizeof(qelts_config);
  c->PMT_num = 1;
  c->PMT_PID[0] = 66;
  c->PMT_elementary_num[0] = audio ? 2 : 1;
  c->PMT_es_streamType[0][0] = STREAM_TYPE_H264;
  c->PMT_es_streamType[0][1] = STREAM_TYPE_AAC_ADTS;
  c->PMT_es_PID[0][0] = 100;
  c->PMT_es_PID[0][1] = 102;
}

void qel_pack_ts_bind(unsigned char* scratch, QelTS_state* ts) {
  // Stores the pointer itself, not the state, so ts must outlive its use through this scratch. The
  // copy by memcpy needs no alignment of the scratch bytes.
  memcpy(scratch + QEL_PACK_TS_STATE, &ts, sizeof ts);
}

int packet_av2ts(unsigned char* dst, const Qel_Mmnp_AvData* av, unsigned char* scratch) {
  QelTS_state* ts = nullptr;
  if (scratch) memcpy(&ts, scratch + QEL_PACK_TS_STATE, sizeof ts);
  static const qelts_config config = [] {
    qelts_config c;
    qel_pack_ts_config(&c);
    return c;
  }();
  qelts_config cfg = config;
  qelts_params p{};
  p.size = sizeof p;
  p.config = &cfg;
  p.channel_id = 0;
  p.pBuffer_for_Access_Unit = av->data;
  p.length_of_Access_Unit = av->len;
  p.second = av->tv_sec;
  p.usecond = av->tv_usec;
  p.tspackets = dst;
  const int t = av->type;
  if (t == 4 || t == 5) {
    p.stream_Type = STREAM_TYPE_H264;
    p.flag = FLAG_VIDEO_IDR;
  } else if (t >= 256 && t <= 258) {
    p.stream_Type = STREAM_TYPE_AAC_ADTS;
    p.flag = FLAG_SPEECH;
  } else if (t == 260) {
    p.stream_Type = 138;
    p.flag = FLAG_SPEECH;
  } else if (t == 261) {
    p.stream_Type = STREAM_TYPE_G729;
    p.flag = FLAG_SPEECH;
  } else {
    p.stream_Type = STREAM_TYPE_H264;
    p.flag = FLAG_VIDEO;
  }
  return QelTS_package(ts, &p);
}

// ---- c1 packager -------------------------------------------------------------

namespace {

inline void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

int packet_av2c1(unsigned char* dst, const Qel_Mmnp_AvData* av, unsigned char* scratch) {
  if (!av || !av->data || av->len <= 0 || !dst) {
    printf("[E]customer1_package() params invalid");
    return -1;
  }
  const int t = av->type;
  const uint32_t len = static_cast<uint32_t>(av->len);
  unsigned char prefix[16];
  int plen;
  if (t == 4 || t == 5) {
    // Dimensions are stored in units of 8 to fit one byte each: 1920 by 1080 becomes 240 by 135.
    const unsigned char head[8] = {0, 0, 1, 0xFD, 0, static_cast<unsigned char>(av->framerate),
                                   static_cast<unsigned char>(av->width / 8),
                                   static_cast<unsigned char>(av->height / 8)};
    memcpy(prefix, head, 8);
    put_le32(prefix + 8, av->tv_sec);
    put_le32(prefix + 12, len);
    plen = 16;
  } else if (t == 6) {
    const unsigned char head[4] = {0, 0, 1, 0xFC};
    memcpy(prefix, head, 4);
    put_le32(prefix + 4, len);
    plen = 8;
  } else if (t >= 256 && t <= 511) {
    unsigned char codec = 0, rate = 0;
    if (t == 260) {
      codec = 14;
      rate = 2;
    } else if (t == 256 || t == 257) {
      codec = 0x20;
      switch (av->samplerate) {
        case 16000: rate = 4; break;
        case 32000: rate = 7; break;
        case 44100: rate = 8; break;
        default: rate = 2; break;
      }
    }
    const unsigned char head[8] = {0, 0, 1, 0xF0, codec, rate, static_cast<unsigned char>(len),
                                   static_cast<unsigned char>(len >> 8)};
    memcpy(prefix, head, 8);
    plen = 8;
  } else {
    QMN_ERR("[E]customer1_package() FLAG[%d] invalid", t);
    return -1;
  }
  // The bytes not set here stay zero, apart from the body length at offset 4, which is rewritten
  // for each chunk.
  unsigned char header[QEL_C1_HEADER] = {0xBC, 0, 0, 0x58};
  put_le32(header + 24, av->tv_sec);
  put_le32(header + 28, av->tv_usec);

  const unsigned char* src = av->data;
  uint32_t left = len;
  size_t out = 0;
  bool first = true;
  while (left > 0 || first) {
    // The frame prefix takes space from the first chunk only. A 10000-byte key frame puts 8192 -
    // 32 - 16 = 8144 bytes in the first chunk and 1856 in the second, 10080 bytes in all with
    // headers.
    const uint32_t room = QEL_C1_CHUNK - QEL_C1_HEADER - (first ? plen : 0);
    const uint32_t take = left < room ? left : room;
    const uint32_t body = take + (first ? plen : 0);
    put_le32(header + 4, body);
    memcpy(dst + out, header, QEL_C1_HEADER);
    out += QEL_C1_HEADER;
    if (first) {
      memcpy(dst + out, prefix, plen);
      out += plen;
    }
    memcpy(dst + out, src, take);
    out += take;
    src += take;
    left -= take;
    first = false;
  }
  return static_cast<int>(out);
}

namespace {

size_t ts_max_output(size_t len) { return QelTS_max_output(len); }
size_t c1_max_output(size_t len) {
  // Divides by the smallest room a chunk can have, so the chunk count is never too low: 10000
  // bytes give 10016 + 32 * 3 = 10112, above the 10080 really written.
  return len + 16 + QEL_C1_HEADER * (len / (QEL_C1_CHUNK - QEL_C1_HEADER - 16) + 2);
}
size_t callback_max_output(size_t len) { return len + len / 4; }
// The two bytes are the growth of a slice rewritten as IDR.
size_t raw_max_output(size_t len) { return len + 2; }

// The raw entry must stay first, because an unknown mode falls back to index 0.
const QelPackMode kModes[] = {
    {QEL_MMNP_PACK_RAW, packet_nil, raw_max_output},
    {QEL_MMNP_PACK_TS, packet_av2ts, ts_max_output},
    {QEL_MMNP_PACK_C1, packet_av2c1, c1_max_output},
    {QEL_MMNP_PACK_CALLBACK, nullptr, callback_max_output},
};

}  // namespace

const QelPackMode& qel_pack_mode(int mode) {
  for (const QelPackMode& m : kModes)
    if (m.mode == mode) return m;
  return kModes[0];
}

size_t qel_pack_max_output(int mode, size_t len) { return qel_pack_mode(mode).max_output(len); }
