// FLV tags for the RTMP publisher: a growing tag buffer with big-endian
// writers, the tag frame (type, size, time stamp, stream id, previous-tag
// size), the AVC sequence header (AVCDecoderConfigurationRecord) and the AAC
// audio bytes (sound-format byte, AudioSpecificConfig, ADTS header length).
#pragma once
#include <cstdint>

// Tag buffer: reused for every tag; grows to the smallest power of two
// (from 16) that holds what is appended.
struct FlvBuffer {
  unsigned char* data;
  uint32_t len;
  uint32_t cap;
  uint64_t total;  // bytes of every tag ever built
};

enum {
  FLV_TAG_AUDIO = 8,
  FLV_TAG_VIDEO = 9,
  FLV_TAG_HEADER = 11,
  FLV_MAX_BODY = 0xFFFFFF,  // the data size field has 24 bits
};

// 0, or -1 when the buffer cannot grow (or would pass the largest tag).
int flv_reserve(FlvBuffer* b, uint32_t extra);
int flv_append_data(FlvBuffer* b, const void* data, uint32_t len);
int put_byte(FlvBuffer* b, unsigned v);
int put_be16(FlvBuffer* b, unsigned v);
int put_be24(FlvBuffer* b, uint32_t v);
int put_be32(FlvBuffer* b, uint32_t v);
void rewrite_amf_be24(FlvBuffer* b, uint32_t pos, uint32_t v);
void flv_free(FlvBuffer* b);

// Starts a tag at the beginning of the buffer: type, zero size, time stamp
// (low 24 bits, then bits 24-31), stream id 0.
int flv_tag_begin(FlvBuffer* b, int type, uint32_t ts);
// Writes the data size and appends the previous-tag size; -1 when the body
// is larger than the data size field holds.
int flv_tag_end(FlvBuffer* b);
// Ends a tag whose body goes on with `tail` bytes that stay where they are
// (they are sent from there): the data size counts them, and no previous-tag
// size follows (an RTMP message carries none). -1 when the body is too large.
int flv_tag_end_before(FlvBuffer* b, uint32_t tail);

// Readers of big-endian values at *pos, advancing it; each gives 1.
int Read8(const unsigned char* p, uint32_t* pos, uint32_t* v);
int Read24(const unsigned char* p, uint32_t* pos, uint32_t* v);
int Read32(const unsigned char* p, uint32_t* pos, uint32_t* v);
// 3 bytes, then the extension byte as bits 24 to 31.
int ReadTime(const unsigned char* p, uint32_t* pos, uint32_t* v);

// AVC sequence header body (0x17, 0x00, composition time 0, the
// configuration record) from an SPS and a PPS NAL unit without start codes.
int flv_avc_sequence_header(FlvBuffer* b, const unsigned char* sps, uint32_t sps_len, const unsigned char* pps,
                            uint32_t pps_len);

// Sound-format byte of AAC audio: 0xA0 | rate code | 16-bit flag | stereo flag.
unsigned flv_aac_sound_format(int samplerate, int bits, int channels);
// AudioSpecificConfig of AAC-LC at the given rate and channel count, with
// the explicit signalling that no SBR is present; gives its length (5, or 8
// when the rate is outside the table and written out).
int flv_aac_config(unsigned char* out, int samplerate, int channels);

// What the ADTS header of an AAC frame says.
struct AdtsInfo {
  int header_len;  // 7, or 9 with the CRC
  int samplerate;  // 0 when the index is not one of the table
  int channels;
};
// 1 when the frame starts with a usable ADTS header, else 0.
int adts_parse(const unsigned char* p, int len, AdtsInfo* info);
