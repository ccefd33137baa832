/*
 * Prepares empty status records; clearing has to come before the size words are set, at the top
 * and in each sub-record, or it would erase them.
 */
#include "common/status_records.h"

#include <cstring>

void qelstatus_init(qelstatus* st) {
  std::memset(st, 0, sizeof *st);
  st->size = sizeof(qelstatus);
  st->bdinfo.size = sizeof(bdinfo);
  st->networking.size = sizeof(networking);
  st->peripheral.size = sizeof(peripheral);
  st->videosetting.size = sizeof(videosetting);
  st->audiosetting.size = sizeof(audiosetting);
  st->videoquality.size = sizeof(videoquality);
}

void devstatus_init(devstatus* ds) {
  std::memset(ds, 0, sizeof *ds);
  ds->size = sizeof(devstatus);
}
