/*
 * Packs one encoded access unit at a time into 188-byte MPEG transport stream packets. QelTS_init
 * must succeed first: it checks the configuration, copies it into the state and builds the PAT and
 * PMT packets once. QelTS_package then copies those tables out when they are due, cuts the access
 * unit into PES pieces, and has ES_to_PES_header write each piece's header and PES_and_ES_to_TS
 * spread header and payload over packets. The continuity counters, the table interval and the PES
 * scratch buffer live in the caller's QelTS_state, so calls on one state must not overlap.
 */
#include "libsrc/ts_mux.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Packet layout: a 4-byte header, then (in every packet written here) an
// adaptation field: 2 bytes (length, flags) or 8 with a PCR, then payload.
constexpr unsigned char kSyncByte = 0x47;
constexpr int kHeaderLen = 4;
constexpr int kPlainAdaptation = 2;
constexpr int kPcrAdaptation = 8;
// Payload room when the adaptation field is at its smallest; a packet with less payload than this
// makes up the difference with stuffing.
constexpr int kRoom = QELTS_PACKET - kHeaderLen - kPlainAdaptation;   // 182 payload bytes
constexpr int kPcrRoom = QELTS_PACKET - kHeaderLen - kPcrAdaptation;  // 176 payload bytes
constexpr int kPatPid = 0x0000;
constexpr int kPesHeaderMax = 14;  // start code, id, length, flags, PTS
// PTS and PCR base count at 90 kHz; a time stamp here is that count halved
// (45 kHz, 32 bits), shifted back up by one bit where it is written.
constexpr uint32_t kClock45kHz = 45000;

// The 4-byte packet header: payload unit start, the PID, adaptation field
// and payload present, the continuity counter.
void put_header(unsigned char* p, int pid, bool unitStart, unsigned char cc) {
  // The same header serves tables and media. 0x30 announces an adaptation field as well as
  // payload, so callers must fill in bytes 4 and 5 themselves. The counter is masked here, so a
  // caller may pass one that has run past 15.
  p[0] = kSyncByte;
  p[1] = static_cast<unsigned char>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<unsigned char>(pid & 0xFF);
  p[3] = static_cast<unsigned char>(0x30 | (cc & 0x0F));
}

// The text the PMT carries in its programme information, inside one
// user-private descriptor so that demuxers can skip it by its length.
constexpr char kPmtText[] = "create by qelvanta 000";
// The terminating zero is left out. This length also enters the descriptor length and the section
// length in PMT_to_TS, so the text can change without editing either.
constexpr int kPmtTextLen = sizeof kPmtText - 1;  // 22
constexpr unsigned char kPmtTextTag = 0xFE;     // user private range (0x40-0xFF)

// Builds the byte-wise table for the most-significant-bit-first CRC-32 with polynomial 0x04C11DB7.
// Entry i is the remainder of byte i after eight shifts: for i = 1 the set bit reaches the top
// after seven shifts, and the eighth leaves 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void default_config(qelts_config* c) {
  *c = qelts_config{};
  // The line above zeroed the whole struct, so the size has to be put back.
  c->size = sizeof(qelts_config);
  c->PMT_num = 2;
  c->PMT_PID[0] = 96;
  c->PMT_PID[1] = 97;
  c->PMT_elementary_num[0] = 3;
  c->PMT_elementary_num[1] = 2;
  // Both rows get three types although the second programme counts two streams; its third entry,
  // with PID 13, stays inactive because loops stop at PMT_elementary_num.
  for (int i = 0; i < 2; i++) {
    c->PMT_es_streamType[i][0] = STREAM_TYPE_H264;
    c->PMT_es_streamType[i][1] = STREAM_TYPE_USER1;
    c->PMT_es_streamType[i][2] = STREAM_TYPE_G729;
  }
  const int pids[2][3] = {{8, 9, 10}, {11, 12, 13}};
  memcpy(c->PMT_es_PID, pids, sizeof pids);
}

// 0 video (stream id 0xE0), 1 audio (0xC0), 2 other (private_stream_1).
int es_class(int type) {
  // The result is used as an index into the stream id table of ES_to_PES_header, so it must stay
  // within 0 to 2. Class 0 also selects the PCR stream in PMT_to_TS.
  switch (type) {
    case STREAM_TYPE_MPEG2: case STREAM_TYPE_MPEG4: case STREAM_TYPE_H264:
      return 0;
    case STREAM_TYPE_MP3: case STREAM_TYPE_G729: case STREAM_TYPE_PCM: case STREAM_TYPE_AAC_ADTS:
      return 1;
    default:
      return 2;
  }
}

// PIDs have 13 bits, and the highest value, 0x1FFF, is reserved for null packets.
bool valid_pid(int pid) { return pid >= 0 && pid < 0x1FFF; }

bool check_config(const qelts_config* c) {
  if (c->PMT_num < 1 || c->PMT_num > 2) {
    printf("TS error:config PMT_num=%d out of range! \n", c->PMT_num);
    return false;
  }
  for (int i = 0; i < c->PMT_num; i++) {
    int n = c->PMT_elementary_num[i];
    // The count is checked before the loop uses it as a bound on the three-entry rows. Entries
    // beyond the count are not looked at.
    bool ok = n >= 1 && n <= 3 && valid_pid(c->PMT_PID[i]);
    for (int j = 0; ok && j < n; j++)
      ok = valid_pid(c->PMT_es_PID[i][j]) && c->PMT_es_streamType[i][j] >= 0 &&
           c->PMT_es_streamType[i][j] <= 255;
    if (!ok) {
      printf("TS error:config of programme %d out of range! \n", i);
      return false;
    }
  }
  return true;
}

}  // namespace

// Starts from all ones and applies no final inversion, as PSI sections require. The result is
// stored high byte first. The longest input built here is that of a PMT with three streams, 51
// bytes, well under the cap of 250.
void CRC_encode(const unsigned char* bytes, int len, unsigned char* out) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < len && i < 250; i++) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ bytes[i]) & 0xFF];
  out[0] = static_cast<unsigned char>(crc >> 24);
  out[1] = static_cast<unsigned char>(crc >> 16);
  out[2] = static_cast<unsigned char>(crc >> 8);
  out[3] = static_cast<unsigned char>(crc);
}

// Appends count whole bytes, not bits, and moves the index on. There is no bounds check: the
// caller must know that the data fits.
void Write_Bits(const void* src, int count, unsigned char* dst, int* index) {
  memcpy(dst + *index, src, count);
  *index += count;
}

void PAT_to_TS(unsigned char* p, const int* pmt_pids, int n) {
  // What follows the section's CRC must read as 0xFF, so the packet is filled first and then
  // overwritten from the front.
  memset(p, 0xFF, QELTS_PACKET);
  put_header(p, kPatPid, true, 0);
  // The first three bytes are the adaptation length, its flags and the pointer field; the section
  // starts at packet byte 7. Its length counts what follows the length field: 5 fixed bytes, 4 per
  // programme and 4 of CRC, so 17 for two programmes.
  const unsigned char head[] = {0x01, 0x00, 0x00, 0x00, 0xB0, static_cast<unsigned char>(9 + 4 * n),
                                0xFF, 0xFF, 0xC1, 0x00, 0x00};
  int i = kHeaderLen;
  Write_Bits(head, sizeof head, p, &i);
  // Programmes are numbered from 1, since number 0 would denote the network PID. QelTS_init passes
  // the same i + 1 to PMT_to_TS, and the two must agree.
  for (int k = 0; k < n; k++) {
    const unsigned char prog[] = {static_cast<unsigned char>((k + 1) >> 8), static_cast<unsigned char>(k + 1),
                                  static_cast<unsigned char>(0xE0 | ((pmt_pids[k] >> 8) & 0x1F)),
                                  static_cast<unsigned char>(pmt_pids[k] & 0xFF)};
    Write_Bits(prog, sizeof prog, p, &i);
  }
  // The CRC covers the section from its table id at byte 7, not the packet header. That lets
  // QelTS_package rewrite the header with a new continuity counter and keep the stored CRC.
  CRC_encode(p + 7, i - 7, p + i);
}

void PMT_to_TS(int programme, unsigned char* p, int pmt_pid, const int* types, const int* pids, int m) {
  memset(p, 0xFF, QELTS_PACKET);
  // The clock is announced on the first video stream, or on the first stream when the programme
  // has no video.
  int pcr_pid = pids[0];
  for (int j = 0; j < m; j++) {
    if (es_class(types[j]) == 0) {
      pcr_pid = pids[j];
      break;
    }
  }
  const int info_len = 2 + kPmtTextLen;
  // Counts 9 fixed bytes after the length field, the descriptor, 5 bytes per stream and the CRC.
  // With three streams that is 9 + 24 + 15 + 4 = 52, so the section ends at packet byte 62 and
  // fits one packet.
  const int section_len = 9 + info_len + 5 * m + 4;
  put_header(p, pmt_pid, true, 0);
  const unsigned char head[] = {
      0x01, 0x00, 0x00, 0x02, static_cast<unsigned char>(0xB0 | (section_len >> 8)),
      static_cast<unsigned char>(section_len), static_cast<unsigned char>(programme >> 8),
      static_cast<unsigned char>(programme), 0xC1, 0x00, 0x00,
      static_cast<unsigned char>(0xE0 | ((pcr_pid >> 8) & 0x1F)), static_cast<unsigned char>(pcr_pid),
      static_cast<unsigned char>(0xF0 | (info_len >> 8)), static_cast<unsigned char>(info_len),
      kPmtTextTag, static_cast<unsigned char>(kPmtTextLen)};
  int i = kHeaderLen;
  Write_Bits(head, sizeof head, p, &i);
  Write_Bits(kPmtText, kPmtTextLen, p, &i);
  for (int j = 0; j < m; j++) {
    const unsigned char es[] = {static_cast<unsigned char>(types[j]),
                                static_cast<unsigned char>(0xE0 | ((pids[j] >> 8) & 0x1F)),
                                static_cast<unsigned char>(pids[j]), 0xF0, 0x00};
    Write_Bits(es, sizeof es, p, &i);
  }
  CRC_encode(p + 7, i - 7, p + i);
}

// Writes the PES header into h and returns its size: 14 bytes with a PTS for the first piece of an
// access unit, 9 without one for later pieces.
int ES_to_PES_header(int payload_len, unsigned char* h, int first, uint32_t t, int cls) {
  static const unsigned char ids[3] = {0xE0, 0xC0, 0xBD};
  h[0] = 0x00;
  h[1] = 0x00;
  h[2] = 0x01;
  h[3] = ids[cls];
  // Video uses length 0, which transport streams allow for video to mean unbounded. Otherwise the
  // length counts the bytes after this field: 3 header bytes, 5 of PTS if present, and the
  // payload.
  int pes_len = cls == 0 ? 0 : (first ? 8 : 3) + payload_len;
  if (pes_len > 0xFFFF) pes_len = 0;  // cannot happen with 65500-byte PES payloads
  h[4] = static_cast<unsigned char>(pes_len >> 8);
  h[5] = static_cast<unsigned char>(pes_len);
  h[6] = 0x80;
  if (!first) {
    h[7] = 0x00;
    h[8] = 0x00;
    return 9;
  }
  h[7] = 0x80;
  h[8] = 0x05;
  // Widened to 64 bits first, because the shifted value needs 33 bits.
  const uint64_t pts = static_cast<uint64_t>(t) << 1;
  // The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. For t = 45000, one
  // second, the PTS is 90000 and the five bytes are 21 00 05 BF 21 in hex.
  h[9] = static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E));
  h[10] = static_cast<unsigned char>(pts >> 22);
  h[11] = static_cast<unsigned char>(((pts >> 14) & 0xFE) | 0x01);
  h[12] = static_cast<unsigned char>(pts >> 7);
  h[13] = static_cast<unsigned char>(((pts << 1) & 0xFE) | 0x01);
  return 14;
}

void PES_and_ES_to_TS(unsigned char* header, int header_len, const unsigned char* es, int payload_len,
                      int pid, unsigned char* cc, unsigned char* out, int* packets, int first_of_au,
                      uint32_t t) {
  // The first packet reads header and payload from one place.
  const int lead = payload_len < QELTS_PACKET - header_len ? payload_len : QELTS_PACKET - header_len;
  memcpy(header + header_len, es, lead);
  int remain = header_len + payload_len;
  // May wrap at 256 within a long PES; as 256 is a multiple of 16, the low four bits still run on
  // without a gap.
  unsigned char counter = *cc;
  unsigned char* p = out;

  // First packet of the PES: payload unit start, and the PCR when it opens the access unit.
  {
    put_header(p, pid, true, counter++);
    const int room = first_of_au ? kPcrRoom : kRoom;
    // A short PES is padded inside the adaptation field, so the payload always ends at the
    // packet's last byte. With a 14-byte header and 100 payload bytes, 114 of 176 are used:
    // stuffing is 62, the adaptation length 7 + 62 = 69, and 4 + 8 + 62 + 114 = 188.
    const int stuff = remain < room ? room - remain : 0;
    int k;
    if (first_of_au) {
      p[4] = static_cast<unsigned char>(kPcrAdaptation - 1 + stuff);
      p[5] = 0x10;  // PCR present
      // The PCR base has 33 bits and equals t shifted up by one, so t itself supplies the upper 32
      // bits and the last bit is 0.
      p[6] = static_cast<unsigned char>(t >> 24);
      p[7] = static_cast<unsigned char>(t >> 16);
      p[8] = static_cast<unsigned char>(t >> 8);
      p[9] = static_cast<unsigned char>(t);
      p[10] = 0x7E;  // the base's last bit (0), reserved bits, extension 0
      p[11] = 0x00;
      k = kHeaderLen + kPcrAdaptation;
    } else {
      p[4] = static_cast<unsigned char>(kPlainAdaptation - 1 + stuff);
      p[5] = 0x00;
      k = kHeaderLen + kPlainAdaptation;
    }
    memset(p + k, 0xFF, stuff);
    k += stuff;
    const int take = remain < room ? remain : room;
    memcpy(p + k, header, take);
    remain -= take;
    // take includes the PES header, which is not part of es. It cannot be smaller than header_len,
    // since either room exceeds 14 bytes.
    es += take - header_len;  // the payload bytes the first packet carried
    p += QELTS_PACKET;
  }
  // Full packets, then the last one with its stuffing.
  while (remain > 0) {
    // From here on payload comes straight from the access unit. A last packet with one byte left
    // gets 181 bytes of stuffing and an adaptation length of 182.
    const int take = remain < kRoom ? remain : kRoom;
    const int stuff = kRoom - take;
    put_header(p, pid, false, counter++);
    p[4] = static_cast<unsigned char>(kPlainAdaptation - 1 + stuff);
    p[5] = 0x00;
    memset(p + kHeaderLen + kPlainAdaptation, 0xFF, stuff);
    memcpy(p + kHeaderLen + kPlainAdaptation + stuff, es, take);
    es += take;
    remain -= take;
    p += QELTS_PACKET;
  }
  *cc = counter & 0x0F;
  *packets = static_cast<int>((p - out) / QELTS_PACKET);
}

size_t QelTS_max_output(size_t len) {
  // Rounds up by one even for exact multiples, so the estimate stays an upper bound. For 1000
  // bytes: one PES, 6 packets by division, and 188 * (2 + 1 + 6) = 1692 bytes.
  const size_t pes = len / QELTS_PES_MAX_PAYLOAD + 1;
  // two table packets, then at most one partly filled packet per PES on top
  // of 176 PES bytes per packet
  return QELTS_PACKET * (2 + pes + (len + kPesHeaderMax * pes + kPcrRoom - 1) / kPcrRoom);
}

int QelTS_init(QelTS_state* ts, qelts_params* params) {
  // The state is cleared before the parameters are checked, so a failed call leaves it
  // uninitialised and QelTS_package refuses it.
  if (!ts) return 0;
  *ts = QelTS_state{};
  if (!params) {
    printf("TS error:params==0! ");
    return 0;
  }
  if (params->size != static_cast<int>(sizeof(qelts_params))) {
    printf("TS error:params.size==[%d]! \n", params->size);
    return 0;
  }
  if (!params->config) {
    printf("TS error:params.config==0! ");
    return 0;
  }
  if (params->config->size != static_cast<int>(sizeof(qelts_config))) {
    printf("TS error:config size is not compatible! ");
    return 0;
  }
  // A programme count of 0 asks for the defaults, which are written into the caller's own struct
  // and not just into the state.
  if (params->config->PMT_num == 0) default_config(params->config);
  if (!check_config(params->config)) return 0;
  // Copied by value: later changes to the caller's config have no effect until the next
  // QelTS_init.
  ts->config = *params->config;
  const qelts_config& c = ts->config;
  PAT_to_TS(ts->PAT, c.PMT_PID, c.PMT_num);
  for (int i = 0; i < c.PMT_num; i++)
    PMT_to_TS(i + 1, ts->PMT[i], c.PMT_PID[i], c.PMT_es_streamType[i], c.PMT_es_PID[i],
              c.PMT_elementary_num[i]);
  ts->inited = 1;
  return c.PMT_num;
}

int QelTS_package(QelTS_state* ts, qelts_params* params) {
  if (!params) {
    printf("params==0 ! ");
    return 0;
  }
  if (params->size != static_cast<int>(sizeof(qelts_params))) {
    printf("params size=%d, umcompatible version! \n", params->size);
    return 0;
  }
  if (!params->config) {
    printf("params config ==0! ");
    return 0;
  }
  if (params->config->size != static_cast<int>(sizeof(qelts_config))) {
    printf("config size:%d, umcompatible version! \n", params->config->size);
    return 0;
  }
  // From here on a failing call reports 0 bytes. The earlier exits leave the field untouched, the
  // first size check among them because the struct layout is then in doubt.
  params->OutputTSLength = 0;
  if (!ts || !ts->inited) {
    printf("TS packet doesn't inited!! ");
    return 0;
  }
  const qelts_config& c = ts->config;
  const int ch = params->channel_id;
  if (ch < 0 || ch >= c.PMT_num) {
    printf("TS error:channel[%d] is not configured! \n", ch);
    return 0;
  }
  // The stream is found by its type within the channel; if a type is listed twice, the last entry
  // wins.
  int idx = -1;
  for (int j = 0; j < c.PMT_elementary_num[ch]; j++)
    if (c.PMT_es_streamType[ch][j] == params->stream_Type) idx = j;
  if (idx < 0) {
    printf("strame Type[%d] is not register in this channel[%d] \n", params->stream_Type, ch);
    return 0;
  }
  if (!params->pBuffer_for_Access_Unit || params->length_of_Access_Unit <= 0 || !params->tspackets) {
    printf("TS error:access unit[%p] len=%d or output[%p] invalid! \n",
           static_cast<const void*>(params->pBuffer_for_Access_Unit), params->length_of_Access_Unit,
           static_cast<void*>(params->tspackets));
    return 0;
  }
  const int cls = es_class(params->stream_Type);
  const int pid = c.PMT_es_PID[ch][idx];
  unsigned char* out = params->tspackets;
  int packets = 0;

  // Counts calls that passed the checks. After a reset to 0, a run without key frames reaches 101
  // on the 101st call, which sends the tables again.
  ts->noPMTtimes++;
  if ((params->flag & (FLAG_VIDEO_IDR | FLAG_KEY)) || ts->noPMTtimes > 100) {
    ts->noPMTtimes = 0;
    memcpy(out, ts->PAT, QELTS_PACKET);
    // The stored packet carries counter 0, so the copy gets a fresh header. The PAT and each PMT
    // have their own counter, because continuity is tracked per PID.
    put_header(out, kPatPid, true, ts->pat_cc);
    ts->pat_cc = (ts->pat_cc + 1) & 0x0F;
    memcpy(out + QELTS_PACKET, ts->PMT[ch], QELTS_PACKET);
    put_header(out + QELTS_PACKET, c.PMT_PID[ch], true, ts->pmt_cc[ch]);
    ts->pmt_cc[ch] = (ts->pmt_cc[ch] + 1) & 0x0F;
    packets = 2;
  }

  // 2 s and 500000 us give 90000 + 22500 = 112500, a PTS of 225000. The 32-bit sum wraps after
  // about 26.5 hours, at the same point as the 33-bit PTS. Microseconds are multiplied by 45
  // before the division, to keep precision; values below one second do not overflow.
  const uint32_t t = params->second * kClock45kHz + params->usecond * (kClock45kHz / 1000) / 1000u;
  const unsigned char* au = params->pBuffer_for_Access_Unit;
  int left = params->length_of_Access_Unit;
  bool first = true;
  // Each turn sends one PES. The PTS and PCR go into the first, while the continuity counter
  // carries on through all of them. The scratch header buffer can be reused, as its bytes have
  // already been copied to the output.
  while (left > 0) {
    const int payload = left < QELTS_PES_MAX_PAYLOAD ? left : QELTS_PES_MAX_PAYLOAD;
    const int hlen = ES_to_PES_header(payload, ts->pes_header, first, t, cls);
    int n = 0;
    PES_and_ES_to_TS(ts->pes_header, hlen, au, payload, pid, &ts->continiuty_couter[ch][idx],
                     out + packets * QELTS_PACKET, &n, first, t);
    packets += n;
    au += payload;
    left -= payload;
    first = false;
  }
  params->OutputTSLength = packets * QELTS_PACKET;
  return params->OutputTSLength;
}
