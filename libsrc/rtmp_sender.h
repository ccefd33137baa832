// The RTMP publisher handle: connects on demand to the configured rtmp://
// server, turns each ring record (an H.264 access unit with 4-byte start
// codes, or an AAC frame with its ADTS header) into FLV tags with millisecond
// time stamps, and sends each tag as one RTMP message. Each connect starts
// with fresh AVC and AAC sequence headers.
#pragma once
#include <librtmp/rtmp.h>

#include <cstdint>
#include <vector>

#include "libsrc/flv_tag.h"
#include "libsrc/rtmp_link.h"

enum {
  RTMPSENDER_OK = 0,
  RTMPSENDER_EHANDLE = 2,    // no handle, or the magic is wrong
  RTMPSENDER_ESTATUS = 3,    // status buffer length is not 144
  RTMPSENDER_EPARAM = 4,     // no record, length 0 or less, no data, no status buffer
  RTMPSENDER_ECONNECT = 5,   // the connect attempt failed
  RTMPSENDER_ESEND = 6,      // sending failed; the session is closed
  RTMPSENDER_ETAG = 7,       // building a tag failed
  RTMPSENDER_ENOMEM = 8,     // no memory for a copy of an SEI NAL unit
  RTMPSENDER_ENOSTART = 9,   // a video record holds a part without a start code
};

enum {
  RTMP_KIND_VIDEO = 1,
  RTMP_KIND_AUDIO = 7,
  RTMP_URL_MAX = 512,
  RTMP_NAL_WINDOW = 300,  // start code, NAL unit and the next start code of a short NAL unit
  RTMP_CHUNK_CONNECT = 128,
  RTMP_CHUNK_MEDIA = 640,
  RTMP_MEDIA_CHANNEL = 5,
  RTMP_CONNECT_TIMEOUT = 3,
  RTMP_LINK_TIMEOUT = 2,
  RTMP_STATUS_SIZE = 144,
};

// The page URL sent in the connect command.
extern const char* const kRtmpPageUrl;

// One record handed to rtmpsender_write.
struct RtmpFrameParam {
  int size;
  const unsigned char* data;  // the record's bytes (the reader's copy)
  int bufsize;
  int kind;  // RTMP_KIND_VIDEO or RTMP_KIND_AUDIO
  int video;
  uint32_t vts;  // milliseconds
  int vts_valid;
  int width, height, compress, frameType;
  int reserved[4];
  int audio;
  uint32_t ats;
  int ats_valid;
  int bits, samplerate, channels, acompress;
};

// Status filled by rtmpsender_getparam (144 bytes).
struct RtmpSenderStatus {
  uint32_t size;
  uint32_t connected;
  uint32_t bytes_sent;
  uint32_t ms_connected;
  uint32_t reserved[32];
};
static_assert(sizeof(RtmpSenderStatus) == RTMP_STATUS_SIZE, "status record");

struct RtmpSender;
// Test seam: replaces the network send of a built packet (1 sent, 0 failed).
using RtmpPacketSink = int (*)(RtmpSender* h, const RTMPPacket* packet, void* ctx);

struct RtmpSender {
  char magic[4];  // "rtmp"
  int video_header_pending;
  int audio_header_pending;
  int sps_seen, pps_seen, sei_seen;
  int header_sent;
  RTMP* rtmp;
  RtmpLink link;
  uint32_t connect_time;  // _rtmp_gettimer milliseconds
  RTMPPacket packet;  // header of the message being sent; its body is the tag's
  int first_packet_sent;
  char url[RTMP_URL_MAX];
  char url_work[RTMP_URL_MAX];  // librtmp keeps pointers into it while a session lives
  bool url_reported;            // an unusable URL has been reported
  FlvBuffer* flv;
  // The end of the built tag's body that is sent from the record itself (a
  // slice), not copied into the tag buffer; null when the buffer holds it all.
  const unsigned char* tail;
  uint32_t tail_len;

  // Time stamps and audio description.
  int bits, samplerate, channels;
  uint32_t vdts, vcts, adts, acts, base;
  int base_set;
  // Parameter sets (with start codes) and the last SEI.
  std::vector<unsigned char> sps, pps, sei;
  int i2idr;
  uint32_t idr_pic_id;
  // The record being packed.
  const unsigned char* data;
  int len;
  // AudioSpecificConfig last sent (a change sends the sequence header again).
  unsigned char aac_config[8];
  int aac_config_len;

  RtmpPacketSink sink;
  void* sink_ctx;
  std::vector<unsigned char> sink_body;  // the whole body of a packet for the sink
};

// The handle, or null. Time-outs below 1 take the defaults (3 and 2 s).
RtmpSender* rtmpsender_create(const char* url, int connect_timeout, int link_timeout);
// 1 connected and ready to publish, -1 failure.
int RtmpSender_Connect(RtmpSender* h);
// One of the RTMPSENDER_* codes.
int rtmpsender_write(RtmpSender* h, RtmpFrameParam* param);
// Copies the status into buf (*len must be 144); a non-zero fill flag copies
// nothing. 0, 2, 3 or 4.
int rtmpsender_getparam(RtmpSender* h, int fill, void* buf, int* len);
// Closes the session and frees the handle; 0 or 2.
int rtmpsender_close(RtmpSender* h);
// Sets the link time-out when the value is at least 1; gives 1.
int setrtmptimeout(RtmpSender* h, int seconds);
// Milliseconds since the first call.
uint32_t _rtmp_gettimer();

// Steps of rtmpsender_write, one tag each (0, 6 or 7).
int Rtmp_Set_handle(RtmpSender* h, const RtmpFrameParam* param);
int Rtmp_h264_WSHeader(RtmpSender* h);
int Rtmp_h264_WSaFrame(RtmpSender* h, const unsigned char* nal, int nal_len, bool key);
int Rtmp_aac_WSHeader(RtmpSender* h);
int Rtmp_aac_WSaFrame(RtmpSender* h);
// Turns the built tag into the packet and sends it: 0, 5 or 6.
int write_rtmp_sendframe(RtmpSender* h);
