// MPEG-2 transport stream muxer (ISO/IEC 13818-1): one access unit in, whole
// 188-byte packets out: PES with PTS, every packet with an adaptation field,
// a PCR equal to the PTS in each access unit's first packet, and the PAT and
// PMT in front of key frames and at least every 101st call.
// All state lives in a QelTS_state owned by the caller (one per TS ring, used
// under that ring's writer lock).
#pragma once
#include <cstddef>
#include <cstdint>

enum stream_flag {
  FLAG_SPEECH = 1,
  FLAG_VIDEO = 2,
  FLAG_VIDEO_IDR = 4,
  FLAG_KEY = 8,
};

enum stream_type {
  STREAM_TYPE_MPEG2 = 2,
  STREAM_TYPE_MP3 = 3,
  STREAM_TYPE_MPEG4 = 16,
  STREAM_TYPE_H264 = 27,
  STREAM_TYPE_G729 = 136,
  STREAM_TYPE_PCM = 137,
  STREAM_TYPE_USER1 = 152,
  STREAM_TYPE_USER2 = 153,
};
constexpr int STREAM_TYPE_AAC_ADTS = 15;  // AAC with ADTS headers

// Programme configuration: up to 2 programmes of up to 3 elementary streams.
struct qelts_config {
  int size;  // 72
  int PMT_num;
  int PMT_PID[2];
  int PMT_elementary_num[2];
  int PMT_es_streamType[2][3];
  int PMT_es_PID[2][3];
};
static_assert(sizeof(qelts_config) == 72, "layout");

// Arguments of one call.
struct qelts_params {
  int size;  // sizeof(qelts_params) (checked)
  qelts_config* config;
  int channel_id;  // the programme, 0 or 1
  const unsigned char* pBuffer_for_Access_Unit;
  int length_of_Access_Unit;
  int stream_Type;
  unsigned second;
  unsigned usecond;
  unsigned char* tspackets;  // output; room for QelTS_max_output() bytes
  int flag;                  // stream_flag bits
  int OutputTSLength;        // bytes written
};

enum { QELTS_PACKET = 188, QELTS_PES_MAX_PAYLOAD = 65500 };

// The muxer's state for one output stream.
struct QelTS_state {
  int inited;
  int noPMTtimes;  // calls since the tables were last sent
  qelts_config config;
  unsigned char continiuty_couter[2][3];
  unsigned char pat_cc;
  unsigned char pmt_cc[2];
  unsigned char PAT[QELTS_PACKET];
  unsigned char PMT[2][QELTS_PACKET];
  unsigned char pes_header[QELTS_PACKET];  // PES header, then the first payload bytes
};

// Sets up the tables from params->config; gives the number of programmes, or 0.
int QelTS_init(QelTS_state* ts, qelts_params* params);
// Packs one access unit; gives the bytes written (a multiple of 188), or 0.
int QelTS_package(QelTS_state* ts, qelts_params* params);
// The most bytes QelTS_package can write for an access unit of len bytes.
size_t QelTS_max_output(size_t len);

int ES_to_PES_header(int payload_len, unsigned char* header, int first, uint32_t t, int es_class);
void PES_and_ES_to_TS(unsigned char* header, int header_len, const unsigned char* es,
                      int payload_len, int pid, unsigned char* cc, unsigned char* out,
                      int* packets, int first_of_au, uint32_t t);
void PAT_to_TS(unsigned char* packet, const int* pmt_pids, int programmes);
void PMT_to_TS(int programme, unsigned char* packet, int pmt_pid, const int* types,
               const int* pids, int streams);
void CRC_encode(const unsigned char* bytes, int len, unsigned char* out);
void Write_Bits(const void* src, int count, unsigned char* dst, int* index);
