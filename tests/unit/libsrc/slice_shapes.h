// Hand-made key frames (SPS, PPS, a non-IDR I slice) of a chosen shape, for
// the tests of the I-to-IDR slice rewrite.
#pragma once
#include <vector>

#include "libsrc/frame_pack.h"

namespace slice_shapes {

using Bytes = std::vector<unsigned char>;

// Writes bits most significant first.
struct BitWriter {
  Bytes b = Bytes(64, 0);
  int pos = 0;
  void bits(unsigned v, int n) {
    for (int i = n - 1; i >= 0; i--) eg_write_direct(b.data(), &pos, (v >> i) & 1);
  }
  void ue(unsigned v) { eg_write_ue(b.data(), &pos, v); }
  void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  Bytes nal(unsigned char header) {
    bits(1, 1);  // rbsp stop bit
    Bytes out{0, 0, 0, 1, header};
    out.insert(out.end(), b.begin(), b.begin() + (pos + 7) / 8);
    return out;
  }
};

struct Shape {
  const char* what;
  int log2_frame_num = 4, poc_type = 2, frame_mbs_only = 1, redundant = 0;
  int slice_type = 7, marking = 0, type = 4;
  bool bad_ue = false;
  bool rewritten = true;
  int frame_num = 0;
};

inline Bytes key_frame(const Shape& s) {
  BitWriter sps;
  sps.bits(66, 8);
  sps.bits(0, 8);
  sps.bits(30, 8);
  sps.ue(0);
  sps.ue(s.log2_frame_num - 4);
  sps.ue(s.poc_type);
  if (s.poc_type == 0) sps.ue(2);
  sps.ue(1);
  sps.bits(0, 1);
  sps.ue(19);
  sps.ue(14);
  sps.bits(s.frame_mbs_only, 1);
  if (!s.frame_mbs_only) sps.bits(0, 1);
  sps.bits(1, 1);
  sps.bits(0, 1);
  BitWriter pps;
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 2);
  pps.ue(0);
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 3);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.bits(1, 1);
  pps.bits(0, 1);
  pps.bits(s.redundant, 1);
  BitWriter sl;
  if (s.bad_ue) {
    sl.bits(0, 20);
    sl.bits(1, 1);
  } else {
    sl.ue(0);
  }
  sl.ue(s.slice_type);
  sl.ue(0);
  sl.bits(s.frame_num, 4);
  sl.bits(s.marking, 1);
  sl.se(-3);  // slice_qp_delta
  sl.ue(0);
  for (int i = 0; i < 40; i++) sl.bits(0x5A, 8);  // stands for macroblock data
  Bytes f = sps.nal(0x67);
  Bytes p = pps.nal(0x68);
  Bytes slice = sl.nal(0x61);
  f.insert(f.end(), p.begin(), p.end());
  f.insert(f.end(), slice.begin(), slice.end());
  return f;
}

// The idr_pic_id of an IDR slice of the encoder's shape (4-bit frame_num);
// `payload` starts after the NAL header byte.
inline int idr_pic_id(const unsigned char* payload, size_t bytes) {
  int pos = 0, lim = static_cast<int>(bytes) * 8;
  eg_read_ue(payload, &pos, lim);  // first_mb_in_slice
  eg_read_ue(payload, &pos, lim);  // slice_type
  eg_read_ue(payload, &pos, lim);  // pic_parameter_set_id
  pos += 4;                        // frame_num
  return eg_read_ue(payload, &pos, lim);
}

}  // namespace slice_shapes

using slice_shapes::idr_pic_id;
using slice_shapes::key_frame;
using slice_shapes::Shape;
