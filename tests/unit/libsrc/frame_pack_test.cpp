#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "libsrc/frame_pack.h"
#include "slice_shapes.h"
#include "support/test_media.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Type, data and length in base are overwritten; times, rates and picture size pass through from
// the caller. A result of 0 or less gives an empty vector, so callers must look at result to tell
// why.
Bytes pack(int (*packager)(unsigned char*, const Qel_Mmnp_AvData*, unsigned char*), Bytes frame, int type,
           unsigned char* scratch, int* result, Qel_Mmnp_AvData base = {}) {
  // The C1 bound is used for both packagers. The 0xEE filling keeps a byte that was never written
  // from passing as an expected 0.
  Bytes out(qel_pack_max_output(QEL_MMNP_PACK_C1, frame.size()) + 64, 0xEE);
  base.type = type;
  base.data = frame.data();
  base.len = static_cast<int>(frame.size());
  *result = packager(out.data(), &base, scratch);
  out.resize(*result > 0 ? *result : 0);
  return out;
}

// The top byte is widened first, because shifting it by 24 as an int could run into the sign bit.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

TEST(C1Packager, ChunksHeadersAndPrefixes) {
  unsigned char scratch[24] = {};
  int r;
  Qel_Mmnp_AvData meta{};
  meta.tv_sec = 0x11223344;
  meta.tv_usec = 0x55667788;
  meta.samplerate = 44100;
  meta.framerate = 25;
  meta.width = 1920;
  meta.height = 1080;

  Bytes aac = pack(packet_av2c1, Bytes(100, 0x42), 256, scratch, &r, meta);
  // 32 bytes of header, 8 of audio prefix and 100 of data. The length at offset 4 leaves out the
  // header: 108.
  ASSERT_EQ(r, 140);
  const unsigned char head[4] = {0xBC, 0, 0, 0x58};
  EXPECT_EQ(0, memcmp(aac.data(), head, 4));
  EXPECT_EQ(le32(&aac[4]), 108u);
  EXPECT_EQ(le32(&aac[24]), 0x11223344u);
  EXPECT_EQ(le32(&aac[28]), 0x55667788u);
  EXPECT_EQ(Bytes(aac.begin() + 32, aac.begin() + 40), (Bytes{0, 0, 1, 0xF0, 0x20, 0x08, 0x64, 0x00}));

  Bytes p = pack(packet_av2c1, Bytes(20000, 1), 6, scratch, &r, meta);
  // Prefix and data make 20008 bytes, split into 8160 + 8160 + 3688. Each chunk has its own
  // 32-byte header, so headers stand at 0, 8192 and 16384 and the total is 20008 + 96.
  ASSERT_EQ(r, 20104);
  EXPECT_EQ(le32(&p[4]), 8160u);
  EXPECT_EQ(Bytes(p.begin() + 32, p.begin() + 40), (Bytes{0, 0, 1, 0xFC, 0x20, 0x4E, 0, 0}));
  EXPECT_EQ(le32(&p[8192 + 4]), 8160u);
  EXPECT_EQ(p[8192], 0xBC);
  EXPECT_EQ(le32(&p[16384 + 4]), 3688u);

  Bytes key = pack(packet_av2c1, Bytes(5000, 2), 4, scratch, &r, meta);
  ASSERT_EQ(r, 32 + 16 + 5000);
  // After the marker come the frame rate 25 (0x19) and the picture size in units of 8: 1920 / 8 =
  // 0xF0 and 1080 / 8 = 0x87. The time and the data length complete the 16-byte prefix.
  EXPECT_EQ(Bytes(key.begin() + 32, key.begin() + 40), (Bytes{0, 0, 1, 0xFD, 0x00, 0x19, 0xF0, 0x87}));
  EXPECT_EQ(le32(&key[40]), 0x11223344u);
  EXPECT_EQ(le32(&key[44]), 5000u);

  // Bytes 36 and 37 hold the codec and the rate code. 48000 gets the same code as 8000, type 260
  // gets 2 even at 44100, and type 300 gets zeros for both.
  struct { int type; int rate; unsigned char codec, code; } audio[] = {
      {256, 8000, 0x20, 2}, {257, 16000, 0x20, 4}, {256, 32000, 0x20, 7}, {256, 48000, 0x20, 2},
      {260, 44100, 14, 2}, {300, 44100, 0, 0},
  };
  for (auto& a : audio) {
    meta.samplerate = a.rate;
    Bytes f = pack(packet_av2c1, Bytes(10, 3), a.type, scratch, &r, meta);
    ASSERT_EQ(r, 50) << a.type;
    EXPECT_EQ(f[36], a.codec) << a.type << " " << a.rate;
    EXPECT_EQ(f[37], a.code) << a.type << " " << a.rate;
  }
  testing::internal::CaptureStdout();
  for (int bad : {0, 7, 255, 512}) {
    pack(packet_av2c1, Bytes(10, 3), bad, scratch, &r, meta);
    EXPECT_EQ(r, -1) << bad;
  }
  // A valid type, but null data and length 0.
  Qel_Mmnp_AvData none{};
  none.type = 6;
  EXPECT_EQ(packet_av2c1(scratch, &none, scratch), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[E]customer1_package() params invalid"), std::string::npos);
}

// ---- the raw packager's I-to-IDR slice rewrite ------------------------------

TEST(RawPackager, RewritesOnlyTheSliceShapeItAssumes) {
  std::vector<Shape> shapes = {
      {"encoder's shape"},
      {"5-bit frame_num", 5, 2, 1, 0, 7, 0, 4, false, false},
      {"POC type 0", 4, 0, 1, 0, 7, 0, 4, false, false},
      {"field pictures", 4, 2, 0, 0, 7, 0, 4, false, false},
      {"redundant_pic_cnt", 4, 2, 1, 1, 7, 0, 4, false, false},
      {"P slice", 4, 2, 1, 0, 5, 0, 4, false, false},
      {"marking operations", 4, 2, 1, 0, 7, 1, 4, false, false},
      {"invalid ue(v)", 4, 2, 1, 0, 7, 0, 4, true, false},
      {"frame type 6", 4, 2, 1, 0, 7, 0, 6, false, false},
      {"frame type 5", 4, 2, 1, 0, 2, 0, 5, false, true},
      {"frame_num 9 (an IDR needs 0)", 4, 2, 1, 0, 7, 0, 4, false, false, 9},
  };
  for (auto& s : shapes) {
    Bytes f = key_frame(s);
    // A fresh scratch for each shape restarts the numbering, so every rewritten slice below has
    // idr_pic_id 127.
    unsigned char scratch[24] = {};
    int r;
    Bytes out = pack(packet_nil, f, s.type, scratch, &r);
    if (!s.rewritten) {
      EXPECT_EQ(out, f) << s.what;
      continue;
    }
    // idr_pic_id 127 takes 15 bits as ue(v), and an IDR slice has two marking flags where the old
    // one had a single bit. That adds 16 bits, so the rest of the slice moves by exactly two
    // bytes.
    ASSERT_EQ(r, static_cast<int>(f.size()) + 2) << s.what;
    size_t at = 0;
    for (size_t i = 0; i + 4 < out.size(); i++)
      if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 0 && out[i + 3] == 1 && (out[i + 4] & 0x1F) == 5) at = i + 5;
    ASSERT_NE(at, 0u) << s.what;
    EXPECT_EQ(out[at - 1], 0x65);
    int pos = 0, lim = static_cast<int>(out.size() - at) * 8;
    const unsigned char* b = out.data() + at;
    // The fields are read in slice header order: first_mb_in_slice, slice_type,
    // pic_parameter_set_id, four bits of frame_num, then the IDR fields.
    EXPECT_EQ(eg_read_ue(b, &pos, lim), 0);
    EXPECT_EQ(eg_read_ue(b, &pos, lim), s.slice_type);
    EXPECT_EQ(eg_read_ue(b, &pos, lim), 0);
    pos += 4;
    EXPECT_EQ(eg_read_ue(b, &pos, lim), 127);  // idr_pic_id of the ring's first key frame
    EXPECT_EQ(eg_read_direct(b, &pos, lim), 0);
    EXPECT_EQ(eg_read_direct(b, &pos, lim), 0);
    EXPECT_EQ(eg_read_ue(b, &pos, lim), 6);  // slice_qp_delta -3, carried over
  }
}

TEST(RawPackager, IdrPicIdRunsFrom127To254AndAround) {
  Bytes f = key_frame(Shape{"encoder's shape"});
  // Shared by all rounds, since the next id depends on it.
  unsigned char scratch[24] = {};
  std::vector<int> ids;
  for (int i = 0; i < 130; i++) {
    int r;
    Bytes out = pack(packet_nil, f, 4, scratch, &r);
    // The slice begins right after the parameter sets, which are unchanged.
    size_t s = 0;
    for (size_t k = 0; k + 4 < out.size(); k++)
      if (out[k] == 0 && out[k + 1] == 0 && out[k + 2] == 0 && out[k + 3] == 1 && out[k + 4] == 0x65) s = k + 5;
    ids.push_back(idr_pic_id(out.data() + s, out.size() - s));
  }
  EXPECT_EQ(ids[0], 127);
  EXPECT_EQ(ids[1], 128);
  // 127 to 254 are the 128 values whose ue(v) code is 15 bits long, so the growth of two bytes
  // holds for each of them.
  EXPECT_EQ(ids[127], 254);
  EXPECT_EQ(ids[128], 127);
}

TEST(RawPackager, CopiesOtherFramesUnchanged) {
  Bytes late = key_frame(Shape{"encoder's shape"});
  Bytes pad = {0, 0, 0, 1, 0x06};
  pad.resize(pad.size() + 300, 0x11);
  late.insert(late.begin() + 20, pad.begin(), pad.end());  // slice start code after byte 255
  Bytes no_sps = key_frame(Shape{"encoder's shape"});
  // The first NAL unit is no longer a parameter set but has type 9.
  no_sps[4] = 0x09;
  for (const Bytes& f : {late, no_sps, Bytes{0, 0, 0, 1, 0x67}, Bytes{7}}) {
    unsigned char scratch[24] = {};
    int r;
    EXPECT_EQ(pack(packet_nil, f, 4, scratch, &r), f);
    // Without scratch these frames must still be copied.
    EXPECT_EQ(pack(packet_nil, f, 4, nullptr, &r), f);
  }
}

// Decodes an H.264 stream of access units; gives a checksum per picture.
std::vector<uint64_t> decode(const std::vector<Bytes>& aus, std::vector<int>* keys, int* errors) {
  std::vector<uint64_t> sums;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Makes the decoder report damaged data as errors, which are counted, where it might otherwise
  // hide them.
  ctx->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frm = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frm) == 0) {
      uint64_t h = 1469598103934665603ull;
      // Only the visible part of the luma plane is hashed; linesize may be larger than the width,
      // and the padding would make equal pictures differ.
      for (int y = 0; y < frm->height; y++)
        for (int x = 0; x < frm->width; x++) h = (h ^ frm->data[0][y * frm->linesize[0] + x]) * 1099511628211ull;
      sums.push_back(h);
      keys->push_back(frm->key_frame);
    }
  };
  for (const Bytes& au : aus) {
    // Allocates the padding that libavcodec wants after the data, which the vector does not have.
    av_new_packet(pkt, static_cast<int>(au.size()));
    memcpy(pkt->data, au.data(), au.size());
    if (avcodec_send_packet(ctx, pkt) < 0) (*errors)++;
    av_packet_unref(pkt);
    drain();
  }
  // A null packet flushes the decoder, so that pictures it still holds back are counted too.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frm);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return sums;
}

// Drops the 3 that follows two zero bytes: 0 0 3 1 becomes 0 0 1. Bit positions in the slice
// header are only right after this.
Bytes unescape_rbsp(const unsigned char* p, size_t n) {
  Bytes out;
  int zeros = 0;
  for (size_t i = 0; i < n; i++) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

Bytes escape_rbsp(const Bytes& r) {
  Bytes out;
  int zeros = 0;
  for (unsigned char c : r) {
    // A byte of 0 to 3 after two zeros could look like a start code or an escape, so a 3 goes in
    // before it: 0 0 1 becomes 0 0 3 1.
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// Gives an IDR picture the shape of the board encoder's key frames: the same
// slice as a non-IDR I slice with nal_ref_idc 3 (frame_num 0, no idr_pic_id,
// the one-bit reference marking).
Bytes idr_to_board_key_frame(const Bytes& au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < au.size(); i++)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) starts.push_back(i + 4);
  Bytes out;
  for (size_t k = 0; k < starts.size(); k++) {
    // The unit ends where the next four-byte start code begins, or at the end of the data.
    const size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] - 4 : au.size();
    out.insert(out.end(), {0, 0, 0, 1});
    if ((au[a] & 0x1F) != 5) {
      out.insert(out.end(), au.begin() + a, au.begin() + b);
      continue;
    }
    Bytes r = unescape_rbsp(au.data() + a + 1, b - a - 1);
    int lim = static_cast<int>(r.size()) * 8, last = lim - 1;
    while (last > 0 && !((r[last / 8] >> (7 - last % 8)) & 1)) last--;  // the stop bit
    int pos = 0;
    eg_read_ue(r.data(), &pos, lim);
    eg_read_ue(r.data(), &pos, lim);
    eg_read_ue(r.data(), &pos, lim);
    // Relies on a stream with a 4-bit frame_num and no picture order fields after idr_pic_id.
    pos += 4;
    const int head_bits = pos;
    eg_read_ue(r.data(), &pos, lim);  // idr_pic_id
    pos += 2;                         // no_output_of_prior_pics_flag, long_term_reference_flag
    // Zero-filled, so the bits after the copied stop bit are already the padding zeros. The result
    // is shorter than the source, as idr_pic_id and two flags make way for one bit.
    Bytes w(r.size() + 1, 0);
    int sp = 0, dp = 0;
    BitCpyNew(r.data(), &sp, w.data(), &dp, head_bits);
    eg_write_direct(w.data(), &dp, 0);  // adaptive_ref_pic_marking_mode_flag
    sp = pos;
    // Copies from behind the two flags up to and including the stop bit.
    BitCpyNew(r.data(), &sp, w.data(), &dp, last + 1 - pos);
    w.resize((dp + 7) / 8);
    // The shift gives new byte values, so the escapes must be worked out again.
    Bytes e = escape_rbsp(w);
    // nal_ref_idc 3 with type 1, a non-IDR slice; the packager turns it into 0x65.
    out.push_back(0x61);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// The board's encoder ends each key frame's stream header with a non-IDR I
// slice; the packager must turn it into an IDR picture that libavcodec decodes
// to the very picture of x264's own IDR.
TEST(RawPackager, RewrittenKeyFramesDecodeLikeTheEncodersIdrPictures) {
  X264Options xo;
  xo.frames = 50;
  xo.keyint = 10;
  xo.cabac = false;  // the conversion below moves bits; CABAC would need them realigned
  auto aus = encode_h264(xo);
  ASSERT_EQ(aus.size(), 50u);
  std::vector<Bytes> reference, packed;
  unsigned char scratch[24] = {};
  int rewritten = 0;
  for (size_t i = 0; i < aus.size(); i++) {
    reference.push_back(aus[i].bytes);
    // The first IDR carries x264's long SEI and is left as x264 made it.
    Bytes in = aus[i].key && i > 0 ? idr_to_board_key_frame(aus[i].bytes) : aus[i].bytes;
    int r;
    Bytes out = pack(packet_nil, in, aus[i].key ? 4 : 6, scratch, &r);
    ASSERT_GT(r, 0);
    // A copied frame keeps its size, so a growth of two bytes marks a rewritten one.
    if (out.size() == in.size() + 2) rewritten++;
    packed.push_back(out);
  }
  // 50 frames with a key frame every 10 give five, and the first is left alone.
  EXPECT_EQ(rewritten, 4);
  std::vector<int> keys_a, keys_b;
  int err_a = 0, err_b = 0;
  auto a = decode(reference, &keys_a, &err_a);
  auto b = decode(packed, &keys_b, &err_b);
  EXPECT_EQ(err_a, 0);
  EXPECT_EQ(err_b, 0);
  ASSERT_EQ(a.size(), 50u);
  // Covers the predicted pictures as well, where a damaged key frame would spread.
  EXPECT_EQ(a, b);
  EXPECT_EQ(keys_a, keys_b);
  EXPECT_EQ(std::count(keys_b.begin(), keys_b.end(), 1), 5);
}

}  // namespace
