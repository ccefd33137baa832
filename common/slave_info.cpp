/*
 * Decides which encoder reports are accepted, and prepares the status record and the URL report.
 */
#include "common/slave_info.h"

#include <cstring>

namespace {

// Lengths count the whole record, header included, and equal the size of the slavestatus field at
// the offset.
constexpr SlaveInfo_Slot kSlots[] = {
    {SLAVEINFO_TAG_BASE + 0, 32, offsetof(slavestatus, info0)},
    {SLAVEINFO_TAG_BASE + 1, 32, offsetof(slavestatus, info1)},
    {SLAVEINFO_TAG_BASE + 2, 20, offsetof(slavestatus, info2)},
    {SLAVEINFO_TAG_BASE + 3, 32, offsetof(slavestatus, info3)},
    {SLAVEINFO_TAG_BASE + 4, 32, offsetof(slavestatus, info4)},
    {SLAVEINFO_TAG_BASE + 5, 32, offsetof(slavestatus, info5)},
    {SLAVEINFO_TAG_BASE + 6, 56, offsetof(slavestatus, info6)},
    {SLAVEINFO_FULLURL, sizeof(SlaveInfo_FullUrl), offsetof(slavestatus, fullurl)},
    {SLAVEINFO_RECORDINFO, 48, -1},
};

// Every kept slot must be exactly as long as its record.
static_assert(sizeof(slavestatus::info0) == 32 && sizeof(slavestatus::info2) == 20);
static_assert(sizeof(slavestatus::info6) == 56);

}  // namespace

// A known tag with another length is refused just like an unknown tag. The result points into the
// constant table, so it stays valid and is not freed.
const SlaveInfo_Slot* slaveinfo_find(std::uint32_t tag, std::uint32_t length) {
  for (const auto& s : kSlots)
    if (s.tag == tag && s.length == length) return &s;
  return nullptr;
}

void slavestatus_init(slavestatus* ss) {
  // The fill comes first since it covers the size word too. An unwritten slot then reads
  // 0x08080808 as its tag, which matches no accepted tag.
  std::memset(ss, SLAVESTATUS_FILL, sizeof *ss);
  ss->size = sizeof(slavestatus);
}

SlaveInfo_FullUrl slaveinfo_fullurl_make(const char* url) {
  SlaveInfo_FullUrl r;
  std::memset(&r, 0, sizeof r);
  r.tag = SLAVEINFO_FULLURL;
  r.length = sizeof r;
  if (url) {
    // Stopping at 127 keeps the last zeroed byte as terminator; a null url leaves the field empty.
    std::size_t n = strnlen(url, sizeof r.url - 1);
    std::memcpy(r.url, url, n);
  }
  return r;
}
