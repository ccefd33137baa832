// The 4-byte header of every message on the control (TCP 4010), discovery
// (UDP 4007), demand (TCP 8066), register (TCP 8068) and serial pass-through
// (TCP 8067) sockets, and the request and reply codes those services speak.
// A reply carries the request code plus one; 0xFF answers 0xFF.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "message records are little-endian images");

struct msghead {
  char magic[3];  // 'q', 'e', 'l'
  std::uint8_t code;
};
static_assert(sizeof(msghead) == 4);
static_assert(offsetof(msghead, code) == 3);

// Control protocol (TCP 4010): settings.
inline constexpr std::uint8_t QEL_RQ_CH0_VIDEOENABLE = 0x12;
inline constexpr std::uint8_t QEL_RQ_CH0_VIDEODISABLE = 0x13;
inline constexpr std::uint8_t QEL_RQ_CH0_VIDEOSETTING = 0x16;
inline constexpr std::uint8_t QEL_RQ_SETDYNAMICPARAM = 0x20;
inline constexpr std::uint8_t QEL_RQ_CH0_AUDIOENABLE = 0x22;
inline constexpr std::uint8_t QEL_RQ_CH0_AUDIODISABLE = 0x23;
inline constexpr std::uint8_t QEL_RQ_CH0_AUDIOSETTING = 0x26;
// Control protocol: time, overlay, recording, serial settings.
inline constexpr std::uint8_t QEL_RQ_SETBOARDTIME = 0x30;
inline constexpr std::uint8_t QEL_RQ_GETBOARDTIME = 0x31;
inline constexpr std::uint8_t QEL_RS_GETBOARDTIME = 0x32;
inline constexpr std::uint8_t QEL_RQ_SETOSD = 0x33;
inline constexpr std::uint8_t QEL_RQ_GETOSD = 0x34;
inline constexpr std::uint8_t QEL_RS_GETOSD = 0x35;
inline constexpr std::uint8_t QEL_RQ_SETSAVESET = 0x39;
inline constexpr std::uint8_t QEL_RQ_GETSAVESET = 0x3A;
inline constexpr std::uint8_t QEL_RS_GETSAVESET = 0x3B;
inline constexpr std::uint8_t QEL_RQ_SETSERIAL = 0x3C;
inline constexpr std::uint8_t QEL_RQ_GETSERIAL = 0x3D;
inline constexpr std::uint8_t QEL_RS_GETSERIAL = 0x3E;
// Control protocol: text commands and queries, advanced settings, reports.
inline constexpr std::uint8_t QEL_RQ_TEXTCMD = 0x50;
inline constexpr std::uint8_t QEL_RQ_TEXTQUERY = 0x51;
inline constexpr std::uint8_t QEL_RS_TEXTQUERY = 0x52;
inline constexpr std::uint8_t QEL_RQ_SETADVCONFIG = 0x53;
inline constexpr std::uint8_t QEL_RQ_GETADVCONFIG = 0x54;
inline constexpr std::uint8_t QEL_RS_GETADVCONFIG = 0x55;
inline constexpr std::uint8_t QEL_RQ_GETRECORDTIME = 0x56;
inline constexpr std::uint8_t QEL_RS_GETRECORDTIME = 0x57;
inline constexpr std::uint8_t QEL_RQ_GETIFSTATUS = 0x58;
inline constexpr std::uint8_t QEL_RS_GETIFSTATUS = 0x59;
inline constexpr std::uint8_t QEL_RQ_GETPOWERONTIME = 0x5A;
inline constexpr std::uint8_t QEL_RS_GETPOWERONTIME = 0x5B;
inline constexpr std::uint8_t QEL_RQ_GETEVENTS = 0x5C;
inline constexpr std::uint8_t QEL_RS_GETEVENTS = 0x5D;
// Register service (TCP 8068): receiver registers over I2C and SPI.
inline constexpr std::uint8_t QEL_RQ_SETI2CREG = 0xC0;
inline constexpr std::uint8_t QEL_RQ_GETI2CREG = 0xC1;
inline constexpr std::uint8_t QEL_RS_GETI2CREG = 0xC2;
inline constexpr std::uint8_t QEL_RQ_SETSPIREG = 0xC9;
inline constexpr std::uint8_t QEL_RQ_GETSPIREG = 0xCA;
inline constexpr std::uint8_t QEL_RS_GETSPIREG = 0xCB;
// Control protocol: device and encoder status, uptime.
inline constexpr std::uint8_t QEL_RQ_GETDEVSTATUS = 0xC5;
inline constexpr std::uint8_t QEL_RS_GETDEVSTATUS = 0xC6;
inline constexpr std::uint8_t QEL_RQ_GETSLAVESTATUS = 0xC7;
inline constexpr std::uint8_t QEL_RS_GETSLAVESTATUS = 0xC8;
inline constexpr std::uint8_t QEL_RQ_GETUPTIME = 0xCC;
inline constexpr std::uint8_t QEL_RS_GETUPTIME = 0xCD;
// Discovery (UDP 4007) and control protocol: board, status, maintenance.
inline constexpr std::uint8_t QEL_RQ_BROADCAST = 0xE0;
inline constexpr std::uint8_t QEL_RS_BROADCAST = 0xE1;
inline constexpr std::uint8_t QEL_RQ_SETBDINFO = 0xE4;
inline constexpr std::uint8_t QEL_RQ_GETSTATUS = 0xE5;
inline constexpr std::uint8_t QEL_RS_GETSTATUS = 0xE6;
inline constexpr std::uint8_t QEL_RQ_RESTARTCMD = 0xE8;
inline constexpr std::uint8_t QEL_RQ_SETDEFAULT = 0xEB;
inline constexpr std::uint8_t QEL_RQ_SETNETWORK = 0xEC;
inline constexpr std::uint8_t QEL_RQ_SETPERIPHERAL = 0xED;
inline constexpr std::uint8_t QEL_RQ_SETVIDEOQUALITY = 0xEE;
inline constexpr std::uint8_t QEL_RQ_SETAUDIOVOLUME = 0xEF;
inline constexpr std::uint8_t QEL_RQ_SETBOARDCONF = 0xF0;
// Capture window and custom timing (control protocol and register service).
inline constexpr std::uint8_t QEL_RQ_GETVIDEODIM = 0xF1;
inline constexpr std::uint8_t QEL_RS_GETVIDEODIM = 0xF2;
inline constexpr std::uint8_t QEL_RQ_SETVIDEODIM = 0xF3;
inline constexpr std::uint8_t QEL_RQ_SETCUSTOMSTD = 0xF4;
inline constexpr std::uint8_t QEL_RQ_GETCUSTOMSTD = 0xF5;
inline constexpr std::uint8_t QEL_RS_GETCUSTOMSTD = 0xF6;
// Demand protocol (TCP 8066) and serial pass-through (TCP 8067).
inline constexpr std::uint8_t QEL_RQ_CONNECTION = 0xF8;
inline constexpr std::uint8_t QEL_RS_CONNECTION = 0xF9;
inline constexpr std::uint8_t QEL_RQ_SETSERIALDATA = 0xFA;
// Control protocol: user parameters and data, extra stream settings.
inline constexpr std::uint8_t QEL_RQ_SETUSERPARAMS = 0xFB;
inline constexpr std::uint8_t QEL_RQ_SETUSERDATA = 0xFC;
inline constexpr std::uint8_t QEL_RQ_GETUSERDATA = 0xFD;
inline constexpr std::uint8_t QEL_RS_GETUSERDATA = 0xFE;
inline constexpr std::uint8_t QEL_RQ_GETNETEXT = 0xFF;  // answered with 0xFF itself

// The reply code of a request code: code + 1, and 0xFF for 0xFF.
constexpr std::uint8_t qel_reply_code(std::uint8_t rq) {
  return rq == 0xFF ? 0xFF : static_cast<std::uint8_t>(rq + 1);
}

// A header with "qel" and the given code.
msghead msghead_make(std::uint8_t code);
// True when buf holds at least a whole header and begins with "qel". A
// message shorter than 4 bytes has no code and never passes.
bool msghead_valid(const void* buf, std::size_t len);
