// What the encoder reports to the supervisor on the FIFO info2master, and the
// supervisor's record of it (slavestatus, body of QEL_RS_GETSLAVESTATUS).
// A report is a tagged record: tag, length of the whole record, payload.
// slavestatus keeps the last accepted record of each tag whole in a fixed
// slot; the full RTSP URL is what onvif_server takes from it.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "FIFO records are little-endian images");

// Tags are the base plus k; on the FIFO the tag bytes read 0x60+k, 'b', 'a', 0.
inline constexpr std::uint32_t SLAVEINFO_TAG_BASE = 0x00616260;
inline constexpr std::uint32_t SLAVEINFO_FULLURL = SLAVEINFO_TAG_BASE + 7;
inline constexpr std::uint32_t SLAVEINFO_RECORDINFO = SLAVEINFO_TAG_BASE + 8;

// Header of every tagged report; the payload follows.
struct SlaveInfo_Record {
  std::uint32_t tag;
  std::uint32_t length;  // of the whole record, these 8 bytes included
};
static_assert(sizeof(SlaveInfo_Record) == 8);
static_assert(offsetof(SlaveInfo_Record, length) == 4);

// The SLAVEINFO_FULLURL report: the encoder's full RTSP URL.
struct SlaveInfo_FullUrl {
  std::uint32_t tag;     // SLAVEINFO_FULLURL
  std::uint32_t length;  // 140
  std::uint32_t reserved;
  char url[128];  // zero-terminated
};
static_assert(sizeof(SlaveInfo_FullUrl) == 140);
static_assert(offsetof(SlaveInfo_FullUrl, reserved) == 8 && offsetof(SlaveInfo_FullUrl, url) == 12);

// The file count of a SLAVEINFO_RECORDINFO report (48 bytes) sits at this
// offset of the record.
inline constexpr std::size_t SLAVEINFO_RECORDINFO_COUNT_OFFSET = 8;

// The older untagged 20-byte report, recognised by a first word of 20; its
// values go to devstatus.
struct slavereport {
  std::int32_t size;  // 20
  std::int32_t report_a;
  std::int32_t report_b;
  std::int16_t report_c;
  std::int16_t kbps;
  std::int16_t framerate;
  std::int16_t iinterval;
};
static_assert(sizeof(slavereport) == 20);
static_assert(offsetof(slavereport, report_c) == 12 && offsetof(slavereport, kbps) == 14);
static_assert(offsetof(slavereport, framerate) == 16 && offsetof(slavereport, iinterval) == 18);

// Byte that fills every part of slavestatus not yet written.
inline constexpr std::uint8_t SLAVESTATUS_FILL = 0x08;

struct slavestatus {
  std::int32_t size;  // 388
  std::uint8_t reserved[8];
  std::uint8_t info0[32];  // tag base + 0
  std::uint8_t info1[32];
  std::uint8_t info2[20];
  std::uint8_t info3[32];
  std::uint8_t info4[32];
  std::uint8_t info5[32];
  std::uint8_t info6[56];  // tag base + 6
  SlaveInfo_FullUrl fullurl;
};
static_assert(sizeof(slavestatus) == 388);
static_assert(offsetof(slavestatus, info0) == 12 && offsetof(slavestatus, info1) == 44);
static_assert(offsetof(slavestatus, info2) == 76 && offsetof(slavestatus, info3) == 96);
static_assert(offsetof(slavestatus, info4) == 128 && offsetof(slavestatus, info5) == 160);
static_assert(offsetof(slavestatus, info6) == 192 && offsetof(slavestatus, fullurl) == 248);
static_assert(offsetof(slavestatus, fullurl) + offsetof(SlaveInfo_FullUrl, length) == 252);
static_assert(offsetof(slavestatus, fullurl) + offsetof(SlaveInfo_FullUrl, url) == 260);

// One accepted tag with its only valid length and where slavestatus keeps it
// (offset -1: not kept).
struct SlaveInfo_Slot {
  std::uint32_t tag;
  std::uint32_t length;
  int offset;
};

// The accepted pair of tag and length, or nullptr for any other pair.
const SlaveInfo_Slot* slaveinfo_find(std::uint32_t tag, std::uint32_t length);

// Fills the record with SLAVESTATUS_FILL and sets its size word.
void slavestatus_init(slavestatus* ss);

// Builds the SLAVEINFO_FULLURL report of url, cut to 127 characters, the rest
// of the field zero.
SlaveInfo_FullUrl slaveinfo_fullurl_make(const char* url);
