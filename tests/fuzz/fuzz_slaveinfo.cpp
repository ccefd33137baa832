// The encoder's reports on info2master as the monitor reads them: the bytes
// arrive in reads of any size, records may be cut by the end of a read.
// Input: the reads, as [length][bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "master/monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SlaveInfoReader r;
  r.len = 0;
  struct slavestatus ss;
  slavestatus_init(&ss);
  struct devstatus ds;
  devstatus_init(&ds);
  std::int32_t files = 0;
  for (size_t at = 0; at < size;) {
    size_t n = data[at++] * 4u;
    if (n > size - at) n = size - at;
    size_t room;
    std::uint8_t* space = slaveinfo_space(&r, &room);
    if (n > room) n = room;
    memcpy(space, data + at, n);
    at += n;
    slaveinfo_take(&r, n, &ss, &ds, &files);
    // What waits for the next read is shorter than the longest record.
    if (r.len >= sizeof(SlaveInfo_FullUrl)) abort();
    if (ss.size != static_cast<std::int32_t>(sizeof ss) || ds.size != static_cast<std::int32_t>(sizeof ds)) abort();
    if (n == 0) break;
  }
  return 0;
}
