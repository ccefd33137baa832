// The stream publishing library's interface: the encoder fills a
// Qel_Mmnp_Params record, creates and starts a publishing object, hands it
// every encoded frame as a Qel_Mmnp_AvData record, adjusts a few values through
// numbered options, then stops and closes it.
#pragma once
#include <cstddef>
#include <cstdint>

// Network types (Qel_Mmnp_Params.network_type).
enum {
  QEL_MMNP_NET_BROADCAST = 0,
  QEL_MMNP_NET_MULTICAST = 1,
  QEL_MMNP_NET_UNICAST = 2,
  QEL_MMNP_NET_NOCAST = 3,
  QEL_MMNP_NET_UDP = 4,
  QEL_MMNP_NET_TCP = 5,
  QEL_MMNP_NET_C1 = 6,
  QEL_MMNP_NET_RTSP = 7,
  QEL_MMNP_NET_RTMP = 8,
};

// Frame types (Qel_Mmnp_AvData.type): 0 to 255 video, 256 to 511 audio.
enum {
  QEL_MMNP_FRAME_KEY = 4,
  QEL_MMNP_FRAME_VIDEO = 6,
  QEL_MMNP_FRAME_AAC = 256,
};

// Packager modes (Qel_Mmnp_Params.packet_mode).
enum {
  QEL_MMNP_PACK_RAW = 1,
  QEL_MMNP_PACK_TS = 2,
  QEL_MMNP_PACK_C1 = 3,
  QEL_MMNP_PACK_CALLBACK = 256,
};

// Result codes of the option calls and of qel_mmnp_putdata_tolib2.
enum {
  QEL_MMNP_RET_OK = 0,
  QEL_MMNP_RET_ERROR_HANDLE = 1,
  QEL_MMNP_RET_ERROR_MEMCREATE = 2,
  QEL_MMNP_RET_ERROR_PARAM = 3,
  QEL_MMNP_RET_ERROR_BUFSIZE = 4,
  QEL_MMNP_RET_ERROR_NETTYPE = 5,
  QEL_MMNP_RET_ERROR_RANGE = 6,
  QEL_MMNP_RET_ERROR_INDEX = 7,
  QEL_MMNP_RET_ERROR_PORT = 8,
  QEL_MMNP_RET_ERROR_NOFREE = 9,
  QEL_MMNP_RET_ERROR_INUSE = 10,
  QEL_MMNP_RET_ERROR_ADDURL = 11,
  QEL_MMNP_RET_ERROR_NOCHANNEL = 12,
};

// Options of qel_mmnp_getopt / qel_mmnp_setopt.
enum {
  QEL_MMNP_OPT_GETLOGLEVEL = 2,
  QEL_MMNP_OPT_LOGLEVEL = 3,
  QEL_MMNP_OPT_UDPDEST = 5,
  QEL_MMNP_OPT_GETSAMPLERATE = 6,
  QEL_MMNP_OPT_SAMPLERATE = 7,
  QEL_MMNP_OPT_CONNNUM = 8,
  QEL_MMNP_OPT_RTSPURL = 9,
  QEL_MMNP_OPT_GETFRAMERATE = 10,
  QEL_MMNP_OPT_FRAMERATE = 11,
  QEL_MMNP_OPT_SUBCHANNELS = 12,
  QEL_MMNP_OPT_ADDRTSPCHANNEL = 13,
  QEL_MMNP_OPT_CHANNELFRAMERATE = 14,
  QEL_MMNP_OPT_CHANNELSAMPLERATE = 15,
  QEL_MMNP_OPT_STATUS = 16,
};

// Documented sizes of the records whose size field nobody checks.
enum {
  QEL_MMNP_PARAMS_SIZE = 616,
  QEL_MMNP_AVDATA_SIZE = 72,
};

struct Qel_Mmnp_AvData;

// A packager: writes the packed frame at dst and gives the bytes written
// (0 or less refuses the frame); scratch is the ring's 24 bytes kept across calls.
typedef int (*Qel_Mmnp_PacketFxn)(unsigned char* dst, const Qel_Mmnp_AvData* avdata,
                                  unsigned char* scratch);

// Publishing parameters; caller-owned, zeroed by the caller, copied whole by
// qel_mmnp_create.
struct Qel_Mmnp_Params {
  int32_t size;  // QEL_MMNP_PARAMS_SIZE (not checked)
  int32_t reserved0;
  int32_t network_type;
  char url[256];
  const char* long_url;
  char reserved_dest[16];  // its address is handed to the senders; nothing reads it
  char ip[16];
  uint16_t port;
  uint16_t udp_port;
  uint16_t maxConnNum;
  uint16_t reserved1;
  int32_t packet_mode;
  int32_t reserved2;
  uint16_t video_enable;
  uint16_t video_compress;
  uint16_t width;
  uint16_t height;
  int32_t reserved3;
  uint16_t fps;
  uint16_t idr_interval;
  uint16_t audio_enable;
  uint16_t audio_compress;
  int32_t samplerate;
  uint16_t bits;
  uint16_t channels;
  char reserved4[8];
  Qel_Mmnp_PacketFxn packet_callback;
  char reserved5[256];
};
static_assert(offsetof(Qel_Mmnp_Params, network_type) == 8, "layout");
static_assert(offsetof(Qel_Mmnp_Params, url) == 12, "layout");
static_assert(offsetof(Qel_Mmnp_Params, long_url) == 272, "layout");
static_assert(offsetof(Qel_Mmnp_Params, ip) == 296, "layout");
static_assert(offsetof(Qel_Mmnp_Params, port) == 312, "layout");
static_assert(offsetof(Qel_Mmnp_Params, packet_mode) == 320, "layout");
static_assert(offsetof(Qel_Mmnp_Params, fps) == 340, "layout");
static_assert(offsetof(Qel_Mmnp_Params, samplerate) == 348, "layout");
static_assert(offsetof(Qel_Mmnp_Params, packet_callback) == 368, "layout");
static_assert(sizeof(Qel_Mmnp_Params) == 632, "layout");

// One encoded frame handed to the library; caller-owned.
struct Qel_Mmnp_AvData {
  int32_t size;  // QEL_MMNP_AVDATA_SIZE (not checked)
  int32_t reserved0;
  int32_t type;
  unsigned char* data;
  int32_t len;
  char reserved1[12];
  uint32_t tv_sec;  // capture time (monotonic clock)
  uint32_t tv_usec;
  int32_t reserved2;
  uint16_t width;   // video: picture width; audio: bits per sample
  uint16_t height;  // video: picture height; audio: channels
  int32_t reserved3;
  int32_t samplerate;
  int32_t reserved4;
  int32_t framerate;
  char reserved5[8];
};
static_assert(offsetof(Qel_Mmnp_AvData, data) == 16, "layout");
static_assert(offsetof(Qel_Mmnp_AvData, len) == 24, "layout");
static_assert(offsetof(Qel_Mmnp_AvData, tv_sec) == 40, "layout");
static_assert(offsetof(Qel_Mmnp_AvData, width) == 52, "layout");
static_assert(offsetof(Qel_Mmnp_AvData, samplerate) == 60, "layout");
static_assert(offsetof(Qel_Mmnp_AvData, framerate) == 68, "layout");
static_assert(sizeof(Qel_Mmnp_AvData) == 80, "layout");

// Addresses one (sub-)channel for qel_mmnp_putdata_tolib2.
struct Qel_Mmnp_Channel {
  int32_t size;  // 76
  int32_t channel;
  int32_t subchannel;
  char reserved[64];
};
static_assert(sizeof(Qel_Mmnp_Channel) == 76, "layout");

// Option 5: a new UDP destination.
struct Qel_Mmnp_UdpDest {
  int32_t size;  // 24
  char ip[16];
  uint16_t port;
  uint16_t reserved;
};
static_assert(sizeof(Qel_Mmnp_UdpDest) == 24, "layout");
static_assert(offsetof(Qel_Mmnp_UdpDest, port) == 20, "layout");

// Options 13 to 15: one RTSP channel.
struct Qel_Mmnp_RtspChannelParams {
  int32_t size;     // sizeof (checked by option 14 and 15)
  int32_t channel;  // -1: first free index from 1 to 31 (written back by option 13)
  char reserved0[128];
  Qel_Mmnp_Params params;
  char url[256];  // receives the channel's URL (option 13)
  char reserved1[64];
};
static_assert(offsetof(Qel_Mmnp_RtspChannelParams, params) == 136, "layout");
static_assert(offsetof(Qel_Mmnp_RtspChannelParams, url) == 768, "layout");

// Option 16: the RTMP publisher's status.
struct Qel_Mmnp_Status {
  int32_t size;  // 284
  int32_t reserved0;
  int32_t connected;
  int32_t reserved1;
  uint32_t bytes_sent;
  uint32_t ms_connected;
  char reserved2[260];
};
static_assert(sizeof(Qel_Mmnp_Status) == 284, "layout");
static_assert(offsetof(Qel_Mmnp_Status, bytes_sent) == 16, "layout");

struct Qel_Mmnp_Object;

Qel_Mmnp_Object* qel_mmnp_create(const Qel_Mmnp_Params* params);
int qel_mmnp_start(Qel_Mmnp_Object* hQmn);
int qel_mmnp_stop(Qel_Mmnp_Object* hQmn);
int qel_mmnp_close(Qel_Mmnp_Object* hQmn);
int qel_mmnp_getopt(Qel_Mmnp_Object* hQmn, int option, void* buf, unsigned len);
int qel_mmnp_setopt(Qel_Mmnp_Object* hQmn, int option, void* buf, int len);
int qel_mmnp_putdata_tolib(Qel_Mmnp_Object* hQmn, Qel_Mmnp_AvData* avdata);
int qel_mmnp_putdata_tolib2(Qel_Mmnp_Object* hQmn, Qel_Mmnp_AvData* avdata,
                            Qel_Mmnp_Channel* channel);
