// The event log /mnt/apps/configFile/events: one text line an event,
// "type:%hu\ttime:%ld\n" (type, seconds since 1970), appended.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* EVENTS_FILE = "/mnt/apps/configFile/events";
enum { EVENT_RECORD_DISABLED = 4, EVENT_RECORD_ENABLED = 5 };

// One entry as the event list reply carries it (12 bytes).
struct event_entry {
  uint16_t index;  // 0 for the first line that matched
  uint16_t type;
  int32_t time;
  uint8_t reserved[4];  // left as the caller cleared them
};
static_assert(sizeof(event_entry) == 12);

// Appends one event with the current time: 0, or -1.
int write_event(uint16_t type);
// Reads the events into at most cap entries (or only counts them when
// entries is null): the number read, or -1 when the file cannot be opened.
int read_events(event_entry* entries, int cap);
// The same over the text of an events file.
int parse_events(const char* text, size_t n, event_entry* entries, int cap);
