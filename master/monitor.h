// The supervisor's monitor thread: once a second it pulses the heartbeat GPIO
// line (withheld for 10 s at a time while the encoder stays down or keeps
// failing), keeps the device's CPU and memory load in devstatus, and takes
// what the encoder reports on the FIFO info2master into slavestatus (the
// encoder's full RTSP URL above all). The control protocol sends both
// records; it copies them under the record lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "common/slave_info.h"
#include "common/status_records.h"

extern struct slavestatus slavestatus;
extern struct devstatus devstatus;
// The file count of the last SLAVEINFO_RECORDINFO report.
extern std::int32_t g_file_count;
// Guards devstatus, slavestatus and g_file_count: every update and every
// copy for a reply.
extern pthread_mutex_t record_lock;

// Copies of the records, taken under the record lock.
void monitor_copy_devstatus(struct devstatus* out);
void monitor_copy_slavestatus(struct slavestatus* out);

// The heartbeat and status lines of a board type.
struct MonitorGpio {
  const char* device;
  std::uint32_t status_pin;
  std::uint32_t heartbeat_pin;
};
MonitorGpio monitor_gpio_lines(int boardtype);

// The first ten counters of the "cpu" line of /proc/stat text (kernels with
// fewer counters give fewer; at least the four up to idle are needed):
// total (their sum) and used (total minus idle), in clock ticks. 0, or -1
// when the line is missing.
int monitor_cpu_parse(const char* text, std::uint32_t* total, std::uint32_t* used);
// The load over the time since the stored counters (permille; an interval
// without used time gives 0, one in which no time passed keeps the value),
// then the counters stored. Caller holds the record lock.
void monitor_cpu_update(struct devstatus* ds, std::uint32_t total, std::uint32_t used);
// MemTotal and MemFree of /proc/meminfo text, kB: 0, or -1.
int monitor_mem_parse(const char* text, std::uint32_t* total, std::uint32_t* freekb);
// Memory total, used and used permille. Caller holds the record lock.
void monitor_mem_update(struct devstatus* ds, std::uint32_t total, std::uint32_t freekb);

// One FIFO read at most.
#define SLAVEINFO_READ_SIZE 816
// A record cut by the end of a read waits here for the rest.
struct SlaveInfoReader {
  std::uint8_t buf[SLAVEINFO_READ_SIZE + sizeof(SlaveInfo_FullUrl)];
  std::size_t len;
};
// Room for the next read (at most SLAVEINFO_READ_SIZE bytes) behind what an
// earlier read left.
inline std::uint8_t* slaveinfo_space(SlaveInfoReader* r, std::size_t* room) {
  std::size_t free_bytes = sizeof r->buf - r->len;
  *room = free_bytes < SLAVEINFO_READ_SIZE ? free_bytes : SLAVEINFO_READ_SIZE;
  return r->buf + r->len;
}
// Walks the bytes held after n more were read into slaveinfo_space: the older
// 20-byte report goes to ds, tagged records to their slots of ss (the record
// count to *file_count); malformed data is skipped 4 bytes at a time. A
// record that the bytes held do not yet complete stays for the next read.
// Caller holds the record lock.
void slaveinfo_take(SlaveInfoReader* r, std::size_t n, struct slavestatus* ss, struct devstatus* ds,
                    std::int32_t* file_count);

// What a pass reaches outside; tests replace the clock, the sleep and the
// /proc files.
struct MonitorOps {
  std::int64_t (*now_ms)(void);
  void (*sleep_ms)(int ms);
  const char* stat_path;     // /proc/stat
  const char* meminfo_path;  // /proc/meminfo
};
extern const MonitorOps monitor_real_ops;

struct Monitor {
  MonitorOps ops;
  MonitorGpio gpio;
  int gpio_fd;
  int fifo_fd;
  bool down;  // the encoder was seen down
  std::int64_t down_since_ms;
  SlaveInfoReader reader;
};
// The start: the FIFO (not followed through a link, and only when it is a
// FIFO), the GPIO device, the status line set and a first pulse.
void monitor_open(Monitor* m, int boardtype, const MonitorOps* ops);
// One pass: pulse, down-time and restart-count pauses, a second's sleep,
// CPU, memory, FIFO.
void monitor_pass(Monitor* m);
void monitor_close(Monitor* m);

// The thread, given a pointer to the board type: detaches itself and loops
// for ever.
void* monitorThrFxn(void* boardtype);
