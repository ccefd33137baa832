// Frame packagers: each turns one encoded frame into the bytes the ring
// stores and the senders send unchanged, written contiguously at dst.
//   packet_nil    unchanged copy; a key frame's first I slice becomes an IDR slice
//   packet_av2ts  MPEG transport stream (ts_mux)
//   packet_av2c1  c1 chunks of at most 8192 bytes
// Every packager has the Qel_Mmnp_PacketFxn contract: bytes written, or 0 or
// less to refuse the frame; scratch is the ring's 24 bytes kept across calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libsrc/qel_mmnp.h"
#include "libsrc/ts_mux.h"

enum {
  QEL_PACK_SCRATCH = 24,
  QEL_PACK_IDR_COUNTER = 12,  // scratch offset of the raw packager's idr_pic_id counter (u32)
  QEL_PACK_TS_STATE = 0,      // scratch offset of the TS packager's QelTS_state pointer
  QEL_C1_CHUNK = 8192,
  QEL_C1_HEADER = 32,
};

int packet_nil(unsigned char* dst, const Qel_Mmnp_AvData* avdata, unsigned char* scratch);
int packet_av2ts(unsigned char* dst, const Qel_Mmnp_AvData* avdata, unsigned char* scratch);
int packet_av2c1(unsigned char* dst, const Qel_Mmnp_AvData* avdata, unsigned char* scratch);

// The programme a TS ring carries: PMT PID 66, H.264 on PID 100, and AAC
// (ADTS) on PID 102 only when the stream has audio: a PMT that declares a
// stream which never comes makes players wait for it.
void qel_pack_ts_config(qelts_config* config, bool audio = true);
// Binds a TS ring's muxer state to its scratch.
void qel_pack_ts_bind(unsigned char* scratch, QelTS_state* ts);

// One ring mode: its packager (null: the caller's callback) and the most
// bytes it can write for a frame of len bytes (the callback promises at most
// len + len / 4).
struct QelPackMode {
  int mode;
  Qel_Mmnp_PacketFxn packager;
  size_t (*max_output)(size_t len);
};
// The entry of a mode; a mode without one packs raw (QEL_MMNP_PACK_RAW).
const QelPackMode& qel_pack_mode(int mode);
size_t qel_pack_max_output(int mode, size_t len);

// Bit helpers; bit positions count from the most significant bit of bytes[0].
// The readers never look at or beyond bit `limit`.
int eg_read_ue(const unsigned char* bytes, int* pos, int limit);
int eg_read_direct(const unsigned char* bytes, int* pos, int limit);
int eg_write_ue(unsigned char* bytes, int* pos, unsigned value);
int eg_write_direct(unsigned char* bytes, int* pos, int bit);
void BitCpyNew(const unsigned char* src, int* src_pos, unsigned char* dst, int* dst_pos, int count);

// Rewrites the non-IDR I slice at src (its NAL header byte first, length
// bytes) as an IDR slice at dst (length + 2 bytes) with the next idr_pic_id
// of *counter. Gives the bytes written, or -1 when the slice does not have
// the shape the rewrite assumes (an I slice with frame_num 0 and no marking
// operations, whose moved bits need no emulation prevention); dst is then
// undefined.
int ConvertIToIDR(const unsigned char* src, unsigned char* dst, int length, uint32_t* counter);
// True when the frame's SPS and PPS (with start codes) have the shape the
// rewrite assumes (4-bit frame_num, POC type 2, frame pictures only, no
// redundant_pic_cnt).
bool qel_pack_params_fit_idr(const unsigned char* frame, int len);
