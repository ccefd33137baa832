/*
 * Runs the supervisor's periodic monitoring. Each pass pulses a GPIO line, sleeps, samples two
 * /proc files and does one non-blocking FIFO read, and only then takes record_lock to store the
 * results in the shared records. The parse functions work on plain text and the update functions
 * on a record passed in, so neither touches the globals. FIFO bytes gather in the reader, where
 * whole records are taken out and an incomplete tail waits for a later pass. monitor_open must
 * come before the first pass, since it sets the clock, the sleep, the paths and both descriptors.
 */
#include "master/monitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "master/lifecycle.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_dev.h"

struct slavestatus slavestatus;
struct devstatus devstatus;
std::int32_t g_file_count = 0;
pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Doubles as a marker: the older report is recognised by a first word equal to its own size.
constexpr std::uint32_t kReportSize = sizeof(slavereport);

// Copies instead of casting, because a record can begin at an offset that is not aligned for a
// 32-bit load.
std::uint32_t word_at(const std::uint8_t* p) {
  std::uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

std::int64_t real_now_ms() { return qel_mono_ms(); }

// A signal does not shorten the sleep: on EINTR the time left is written back to ts and the loop
// sleeps just that. clock_nanosleep returns the error number and does not set errno.
void real_sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// A small /proc file whole (they are read in one go); empty when missing.
bool read_small(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  out->clear();
  while (out->size() < 65536 && (n = read(fd, buf, sizeof buf)) != 0) {
    // A read error other than EINTR keeps what was gathered and still returns true; the parsers
    // then refuse text that lacks their fields.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

void set_line(int fd, std::uint32_t pin, std::uint32_t value) {
  // Without a GPIO device the pulses do nothing and the rest of a pass still runs.
  if (fd < 0) return;
  gpio_line g{pin, value};
  sys_ioctl(fd, GPIO_SET_LINE, &g);
}

void take_report(const std::uint8_t* p, struct devstatus* ds) {
  slavereport r;
  memcpy(&r, p, sizeof r);
  ds->report_a = r.report_a;
  ds->report_b = r.report_b;
  ds->report_c = r.report_c;
  ds->kbps = r.kbps;
  ds->framerate = r.framerate;
  ds->iinterval = r.iinterval;
}

// The caller has checked that slot->length bytes are held at p. A record-info record yields just
// its count; any other is copied whole to the slot's offset in ss.
void take_record(const std::uint8_t* p, const SlaveInfo_Slot* slot, struct slavestatus* ss, std::int32_t* file_count) {
  printf("master,monitor:read info[0]=%x size=%d \n", slot->tag, static_cast<int>(slot->length));
  if (slot->tag == SLAVEINFO_RECORDINFO) {
    std::int32_t count;
    memcpy(&count, p + SLAVEINFO_RECORDINFO_COUNT_OFFSET, 4);
    *file_count = count;
    printf("master,monitor:read record info file_count=[%d]\n", count);
    return;
  }
  memcpy(reinterpret_cast<std::uint8_t*>(ss) + slot->offset, p, slot->length);
  if (slot->tag == SLAVEINFO_FULLURL) {
    const char* url = ss->fullurl.url;
    // The precision bounds the print to the array, so a URL that fills it without a terminating
    // zero is not read past its end.
    printf("master,monitor:read fullurl=[%.*s]\n", static_cast<int>(strnlen(url, sizeof ss->fullurl.url)), url);
  } else {
    printf("master,monitor:read capture\n");
  }
}

}  // namespace

const MonitorOps monitor_real_ops = {real_now_ms, real_sleep_ms, "/proc/stat", "/proc/meminfo"};

void monitor_copy_devstatus(struct devstatus* out) {
  ScopedLock lock(&record_lock);
  *out = devstatus;
}

void monitor_copy_slavestatus(struct slavestatus* out) {
  ScopedLock lock(&record_lock);
  *out = slavestatus;
}

MonitorGpio monitor_gpio_lines(int boardtype) {
  if (boardtype == 11 || boardtype == 20) return {"/dev/TI81XX_GPIO", 2, 116};
  return {"/dev/dm365_gpio", 40, 32};
}

int monitor_cpu_parse(const char* text, std::uint32_t* total, std::uint32_t* used) {
  // The space after "cpu" keeps a per-processor line such as "cpu0" from matching.
  if (!text || strncmp(text, "cpu ", 4) != 0) return -1;
  const char* p = text + 4;
  unsigned long long v[10] = {0};
  int got = 0;
  while (got < 10) {
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') break;
    char* end;
    v[got++] = strtoull(p, &end, 10);
    p = end;
  }
  // The fourth counter, v[3], is idle. For "cpu  100 0 50 850" the total is 1000 and used is 150.
  if (got < 4) return -1;
  unsigned long long sum = 0;
  for (int i = 0; i < got; i++) sum += v[i];
  // Ticks since boot as the record keeps them: 32 bits, wrapping.
  *total = static_cast<std::uint32_t>(sum);
  *used = static_cast<std::uint32_t>(sum - v[3]);
  return 0;
}

void monitor_cpu_update(struct devstatus* ds, std::uint32_t total, std::uint32_t used) {
  if (total == 0) return;
  // Differences of the 32-bit counters, correct across a wrap.
  std::uint32_t dt = total - ds->cpu_total;
  std::uint32_t du = used - ds->cpu_used;
  if (dt != 0) {
    // From total 1000, used 150 to total 1200, used 200 the load is 50 * 1000 / 200 = 250. If idle
    // went backwards, du can exceed dt, hence the cap at 1000.
    std::uint64_t load = static_cast<std::uint64_t>(du) * 1000 / dt;
    ds->cpu_load = static_cast<std::uint32_t>(load > 1000 ? 1000 : load);
  }
  ds->cpu_total = total;
  ds->cpu_used = used;
}

int monitor_mem_parse(const char* text, std::uint32_t* total, std::uint32_t* freekb) {
  if (!text) return -1;
  const char* t = strstr(text, "MemTotal:");
  const char* f = strstr(text, "MemFree:");
  if (!t || !f) return -1;
  unsigned long long tv = strtoull(t + 9, nullptr, 10), fv = strtoull(f + 8, nullptr, 10);
  *total = tv > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(tv);
  *freekb = fv > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(fv);
  return 0;
}

void monitor_mem_update(struct devstatus* ds, std::uint32_t total, std::uint32_t freekb) {
  if (total == 0) return;
  std::uint32_t used = freekb < total ? total - freekb : 0;
  // Total 64000 and free 48000 give 16000 * 1000 / 64000 = 250. The product needs 64 bits once
  // used passes about 4.29 million kB.
  if (used != 0) ds->mem_load = static_cast<std::uint32_t>(static_cast<std::uint64_t>(used) * 1000 / total);
  ds->mem_total = total;
  ds->mem_used = used;
}

void slaveinfo_take(SlaveInfoReader* r, std::size_t n, struct slavestatus* ss, struct devstatus* ds,
                    std::int32_t* file_count) {
  std::size_t held = r->len + n;
  if (held > sizeof r->buf) held = sizeof r->buf;
  const std::uint8_t* b = r->buf;
  std::size_t i = 0;
  while (held - i >= 4) {
    std::size_t left = held - i;
    if (word_at(b + i) == kReportSize) {
      if (left < kReportSize) break;  // the rest comes with the next read
      take_report(b + i, ds);
      i += kReportSize;
      continue;
    }
    // The lookup needs the second word as well, so a shorter tail waits.
    if (left < sizeof(SlaveInfo_Record)) break;
    const SlaveInfo_Slot* slot = slaveinfo_find(word_at(b + i), word_at(b + i + 4));
    if (!slot) {
      printf("master,monitor:slavestatus type size error\n");
      // Advancing one word lets the walk find the next known record after bytes it cannot place.
      i += 4;
      continue;
    }
    if (left < slot->length) break;
    take_record(b + i, slot, ss, file_count);
    i += slot->length;
  }
  // What is left is shorter than the record it begins.
  r->len = held - i;
  // Moves the tail to the front, where slaveinfo_space expects it; the ranges may overlap, so
  // memmove is needed.
  memmove(r->buf, r->buf + i, r->len);
  fflush(stdout);
}

void monitor_open(Monitor* m, int boardtype, const MonitorOps* ops) {
  m->ops = ops ? *ops : monitor_real_ops;
  m->gpio = monitor_gpio_lines(boardtype);
  m->down = false;
  m->down_since_ms = 0;
  m->reader.len = 0;
  // Read-write, so that a read finds no data (not the end of the file) while
  // no encoder holds the FIFO open; only a FIFO, never through a link.
  std::string fifo = qel_path("/dev/shm/info2master");
  m->fifo_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // Checks the opened descriptor, not the path, so the test concerns the very file that will be
  // read.
  if (m->fifo_fd >= 0 && (fstat(m->fifo_fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
    close(m->fifo_fd);
    m->fifo_fd = -1;
    // Set after close, which could itself change errno.
    errno = EINVAL;
  }
  if (m->fifo_fd < 0) QEL_ERR("open info2master at monitor");
  m->gpio_fd = sys_open(m->gpio.device, O_RDWR | O_CLOEXEC);
  if (m->gpio_fd < 0) QEL_ERR("monitor open gpio");
  set_line(m->gpio_fd, m->gpio.status_pin, 1);
  set_line(m->gpio_fd, m->gpio.heartbeat_pin, 1);
  set_line(m->gpio_fd, m->gpio.heartbeat_pin, 0);
}

void monitor_pass(Monitor* m) {
  set_line(m->gpio_fd, m->gpio.heartbeat_pin, 1);
  set_line(m->gpio_fd, m->gpio.heartbeat_pin, 0);
  if (child_status == 0) {
    std::int64_t now = m->ops.now_ms();
    // The first pass that finds the encoder down just notes the time. Once more than 9000 ms have
    // gone by, each further pass pauses, so pulses come about 11 s apart until child_status is
    // nonzero again.
    if (!m->down) {
      m->down = true;
      m->down_since_ms = now;
    } else if (now - m->down_since_ms > 9000) {
      printf("monitor: child is not active\n");
      fflush(stdout);
      m->ops.sleep_ms(10000);
    }
  } else {
    m->down = false;
  }
  // Independent of the pause above: when both apply, about 21 s lie between pulses.
  if (restart_times > 9) {
    printf("monitor: child restart too many times\n");
    fflush(stdout);
    m->ops.sleep_ms(10000);
  }
  m->ops.sleep_ms(1000);

  std::string text;
  std::uint32_t total = 0, used = 0, memtotal = 0, memfree = 0;
  bool cpu = false, mem = false;
  if (!read_small(m->ops.stat_path, &text)) QEL_ERR("monitor:open [stat]file err");
  else cpu = monitor_cpu_parse(text.c_str(), &total, &used) == 0;
  if (!read_small(m->ops.meminfo_path, &text)) printf("monitor: open [meminfo]file err\n");
  else mem = monitor_mem_parse(text.c_str(), &memtotal, &memfree) == 0;

  ssize_t n = 0;
  if (m->fifo_fd >= 0) {
    std::size_t room;
    std::uint8_t* at = slaveinfo_space(&m->reader, &room);
    n = read(m->fifo_fd, at, room);
    if (n < 0) {
      // An empty FIFO gives EAGAIN, the normal case when the encoder has sent nothing.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) QEL_ERR("<w>read slaveinfo error");
      n = 0;
    }
  }
  // Taken after the sleeps and reads, so threads copying the records do not wait through them.
  ScopedLock lock(&record_lock);
  if (cpu) monitor_cpu_update(&devstatus, total, used);
  if (mem) monitor_mem_update(&devstatus, memtotal, memfree);
  if (n > 0) slaveinfo_take(&m->reader, static_cast<std::size_t>(n), &slavestatus, &devstatus, &g_file_count);
}

void monitor_close(Monitor* m) {
  if (m->fifo_fd >= 0) close(m->fifo_fd);
  if (m->gpio_fd >= 0) sys_close(m->gpio_fd);
  // With both at -1, a second close does nothing.
  m->fifo_fd = m->gpio_fd = -1;
}

void* monitorThrFxn(void* arg) {
  pthread_detach(pthread_self());
  // The pointed-to int must stay valid until this read. A null argument gives board type 3, which
  // selects the dm365 lines.
  int boardtype = arg ? *static_cast<int*>(arg) : 3;
  // Being static, this state is shared by every call, so just one such thread may run.
  static Monitor m;
  monitor_open(&m, boardtype, nullptr);
  for (;;) monitor_pass(&m);
  return nullptr;
}
