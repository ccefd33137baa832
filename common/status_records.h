// The supervisor's status records as they travel on the control and
// discovery sockets: qelstatus (board, network, input, video, audio and
// picture settings), whose sub-records are also the bodies of the matching
// set requests, and devstatus (power-on count, encoder rates, CPU and memory
// load). Little-endian images; IPv4 addresses in network byte order; each
// record begins with its own 32-bit size.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "status records are little-endian images");

// Board information; also the body of QEL_RS_BROADCAST and QEL_RQ_SETBDINFO.
struct bdinfo {
  std::uint32_t size;  // 88
  std::uint32_t IPAddr;
  std::uint32_t IPMask;
  std::uint32_t GateIP;
  std::uint8_t reserved0[8];
  std::uint8_t mac[6];
  std::uint8_t reserved1[2];
  char name[32];  // device name
  std::int32_t boardtype;
  std::uint8_t reserved2[2];
  std::uint8_t appbase_major;  // version.ini AppBaseVersion_Major
  std::uint8_t appbase_minor;  // version.ini AppBaseVersion_Minor
  std::int16_t kernel_major;
  std::int16_t kernel_minor;
  std::uint16_t app_major;  // 6 on board type 3, else 3
  std::uint16_t app_minor;  // 2
  std::int32_t serialnum;   // 0 when the identity holds none
  std::uint8_t reserved3[4];
};
static_assert(sizeof(bdinfo) == 88);
static_assert(offsetof(bdinfo, IPAddr) == 4 && offsetof(bdinfo, GateIP) == 12);
static_assert(offsetof(bdinfo, mac) == 24 && offsetof(bdinfo, name) == 32);
static_assert(offsetof(bdinfo, boardtype) == 64 && offsetof(bdinfo, appbase_major) == 70);
static_assert(offsetof(bdinfo, kernel_major) == 72 && offsetof(bdinfo, kernel_minor) == 74);
static_assert(offsetof(bdinfo, app_major) == 76 && offsetof(bdinfo, app_minor) == 78);
static_assert(offsetof(bdinfo, serialnum) == 80);

// Stream destination and send type; body of QEL_RQ_SETNETWORK.
struct networking {
  std::uint32_t size;    // 28
  std::uint32_t ipaddr;  // destination, network byte order
  std::uint16_t port;
  std::uint16_t sendtype;  // 1 udp, 3 tcp, 4 c1, 5 rtsp, 6 rtmp, 7 http, 8 onvif, 9 vsip
  std::uint8_t reserved[16];
};
static_assert(sizeof(networking) == 28);
static_assert(offsetof(networking, ipaddr) == 4 && offsetof(networking, port) == 8);
static_assert(offsetof(networking, sendtype) == 10 && offsetof(networking, reserved) == 12);

// Video input; body of QEL_RQ_SETPERIPHERAL.
struct peripheral {
  std::uint32_t size;  // 16
  std::uint16_t type;  // input type (peripheral_type)
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t interface;  // 128 generic, 256 HDMI and 512 SDI with embedded audio
  std::uint32_t samplerate;
};
static_assert(sizeof(peripheral) == 16);
static_assert(offsetof(peripheral, type) == 4 && offsetof(peripheral, width) == 6);
static_assert(offsetof(peripheral, height) == 8 && offsetof(peripheral, interface) == 10);
static_assert(offsetof(peripheral, samplerate) == 12);

// Video encoding settings; body of QEL_RQ_CH0_VIDEOSETTING.
struct videosetting {
  std::uint32_t size;  // 28
  std::uint8_t reserved0[3];
  std::uint8_t cbr;
  std::uint8_t reserved1;
  std::uint8_t framerate;
  std::uint16_t kbps;
  std::int32_t iinterval;
  std::int32_t videowidth;
  std::int32_t videoheight;
  std::int32_t video;  // video enable
};
static_assert(sizeof(videosetting) == 28);
static_assert(offsetof(videosetting, cbr) == 7 && offsetof(videosetting, framerate) == 9);
static_assert(offsetof(videosetting, kbps) == 10 && offsetof(videosetting, iinterval) == 12);
static_assert(offsetof(videosetting, videowidth) == 16 && offsetof(videosetting, videoheight) == 20);
static_assert(offsetof(videosetting, video) == 24);

// Audio encoding settings; body of QEL_RQ_CH0_AUDIOSETTING.
struct audiosetting {
  std::uint32_t size;  // 16
  std::uint8_t reserved0;
  std::uint8_t fixed;  // always AUDIOSETTING_FIXED
  std::uint16_t kbps;
  std::int32_t samplerate;
  std::int32_t mode;  // 0 off, 1 AAC, 2 G.711
};
inline constexpr std::uint8_t AUDIOSETTING_FIXED = 2;
static_assert(sizeof(audiosetting) == 16);
static_assert(offsetof(audiosetting, fixed) == 5 && offsetof(audiosetting, kbps) == 6);
static_assert(offsetof(audiosetting, samplerate) == 8 && offsetof(audiosetting, mode) == 12);

// Picture setting; body of QEL_RQ_SETVIDEOQUALITY.
struct videoquality {
  std::uint32_t size;  // 12
  std::uint16_t reserved0;
  std::uint16_t lum;
  std::uint8_t reserved1[4];
};
static_assert(sizeof(videoquality) == 12);
static_assert(offsetof(videoquality, lum) == 6);

// The whole status; body of QEL_RS_GETSTATUS.
struct qelstatus {
  std::uint32_t size;  // 200
  struct bdinfo bdinfo;
  struct networking networking;
  struct peripheral peripheral;
  struct videosetting videosetting;
  struct audiosetting audiosetting;
  struct videoquality videoquality;
  std::uint8_t reserved[8];
};
static_assert(sizeof(qelstatus) == 200);
static_assert(offsetof(qelstatus, bdinfo) == 4 && offsetof(qelstatus, networking) == 92);
static_assert(offsetof(qelstatus, peripheral) == 120 && offsetof(qelstatus, videosetting) == 136);
static_assert(offsetof(qelstatus, audiosetting) == 164 && offsetof(qelstatus, videoquality) == 180);
static_assert(offsetof(qelstatus, reserved) == 192);

// Device status; body of QEL_RS_GETDEVSTATUS. The report_* words come from
// the encoder's older 20-byte report (slavereport).
struct devstatus {
  std::int32_t size;  // 80
  std::int32_t poweron;
  std::int32_t report_c;  // the report's 16-bit value, sign-extended
  std::int32_t reserved0;
  std::int32_t report_a;
  std::int32_t report_b;
  std::int32_t kbps;  // video bit rate, kbit/s
  std::int32_t framerate;
  std::int32_t iinterval;
  std::int32_t audio_kbps;
  std::int32_t audio_hz;
  std::uint32_t cpu_total;  // clock ticks since boot
  std::uint32_t cpu_used;
  std::uint32_t cpu_load;  // permille over the last pass
  std::uint32_t mem_total;  // kB
  std::uint32_t mem_used;   // kB
  std::uint32_t mem_load;   // permille
  std::uint8_t reserved1[12];
};
static_assert(sizeof(devstatus) == 80);
static_assert(offsetof(devstatus, poweron) == 4 && offsetof(devstatus, report_c) == 8);
static_assert(offsetof(devstatus, report_a) == 16 && offsetof(devstatus, report_b) == 20);
static_assert(offsetof(devstatus, kbps) == 24 && offsetof(devstatus, iinterval) == 32);
static_assert(offsetof(devstatus, audio_kbps) == 36 && offsetof(devstatus, audio_hz) == 40);
static_assert(offsetof(devstatus, cpu_total) == 44 && offsetof(devstatus, cpu_load) == 52);
static_assert(offsetof(devstatus, mem_total) == 56 && offsetof(devstatus, mem_load) == 64);
static_assert(offsetof(devstatus, reserved1) == 68);

// Clears the record and sets the size word of it and of every sub-record.
void qelstatus_init(qelstatus* st);
// Clears the record and sets its size word.
void devstatus_init(devstatus* ds);
