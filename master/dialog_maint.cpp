/*
 * Serves the maintenance requests: clocks, on-screen display file, recording options, serial
 * settings, status and event lists, capture window, user data, reboot and reset. Each handler
 * takes its values from the request message, works on a board file, device or shared status, and
 * sends at most one reply. Files are replaced under g_settings_lock, while the plain getters read
 * without it, because a rename shows them either the old file or the new one. Work that must wait
 * for the close is only flagged in the request, for dialog_after_close. The row table at the end
 * carries the minimum lengths the handlers rely on.
 */
#include "master/dialog_maint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/osd_config.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/serial_records.h"
#include "common/slave_info.h"
#include "common/status_records.h"
#include "master/board_files.h"
#include "master/board_helpers.h"
#include "master/dialog.h"
#include "master/event_log.h"
#include "master/net_cfg.h"
#include "master/monitor.h"
#include "master/poweron.h"
#include "master/settings.h"
#include "master/status.h"
#include "platform/board/board_regs_if.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_clock.h"
#include "platform/sys/sys_dev.h"
#include "platform/sys/system_action.h"

namespace {

constexpr const char* kCaptureFifo = "/dev/shm/fifo_m2s_capture";
constexpr const char* kUsbMedia = "/var/usbmedia";
// The final '/' is needed by getTotalDataMBytes, which appends entry names directly.
constexpr const char* kUsbChannel = "/var/usbmedia/channel_1/";
constexpr const char* kRegModify = "/dev/davinci_reg_modify";
constexpr const char* kGpio = "/dev/dm365_gpio";
constexpr const char* kRtc = "/dev/rtc0";
// Horizontal and vertical start of the capture window on boards that are not DM8107 encoders;
// set_video_dim writes both without asking videodim_reg_allowed.
constexpr std::uint32_t kWindowX = 0x01C70418;
constexpr std::uint32_t kWindowY = 0x01C70410;
// The room of one reply body: list replies hold no more entries than that.
constexpr std::size_t kReplyBody = DIALOG_REPLY_SIZE - sizeof(msghead);

// Copies the request body out of the byte buffer, which need not be aligned for T. There is no
// length check here: the row's minimum must cover the header plus sizeof(T), or the value takes in
// bytes the client never sent.
template <typename T>
T body(const DialogRequest* rq) {
  T v;
  memcpy(&v, rq->msg + sizeof(msghead), sizeof v);
  return v;
}

std::uint8_t code_of(const DialogRequest* rq) { return rq->msg[3]; }

// Keeps the conventions of struct tm: years count from 1900 and months from 0. Without full, the
// day of the year, weekday and daylight flag stay 0.
boardtime boardtime_of(const struct tm& t, bool full) {
  boardtime b{};
  b.year = t.tm_year, b.month = t.tm_mon, b.mday = t.tm_mday;
  b.hour = t.tm_hour, b.minute = t.tm_min, b.second = t.tm_sec;
  if (full) b.yday = t.tm_yday, b.wday = t.tm_wday, b.isdst = t.tm_isdst;
  return b;
}

// The hardware clock gets the fields of the normalised local time.
void set_hw_time(const struct tm& t) {
  int fd = sys_open(kRtc, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QEL_ERR("open rtc0 device failed");
    return;
  }
  printf("master: SETTIME 2\n");
  // The last three fields are weekday, day of the year and daylight flag, which Linux does not use
  // when setting the clock.
  rtc_time_rec r{t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, 0, 0, 0};
  if (sys_ioctl(fd, RTC_SET_TIME_REQ, &r) < 0) QEL_ERR("set rtc time failed");
  printf("master: SETTIME 3\n");
  sys_close(fd);
}

// Sets the system clock first and the hardware clock second, both from one conversion. The
// hardware clock is still set when the system clock could not be.
void set_board_time(DialogRequest* rq) {
  printf("master: SETTIME 0\n");
  boardtime b = body<boardtime>(rq);
  // No reply follows: the client is let go before the clock moves.
  close(rq->fd);
  // Keeps dialog_serve from closing the number again, when it may already belong to another
  // thread's connection.
  rq->closed = true;
  struct tm t{};
  t.tm_year = b.year, t.tm_mon = b.month, t.tm_mday = b.mday, t.tm_yday = b.yday, t.tm_wday = b.wday;
  t.tm_hour = b.hour, t.tm_min = b.minute, t.tm_sec = b.second, t.tm_isdst = b.isdst;
  // A time that cannot be converted leaves both clocks alone.
  time_t v = mktime(&t);
  // mktime has also normalised t by now: 31 April becomes 1 May, and set_hw_time gets that date.
  // The value -1 is also the second before 1970 began, so that moment is refused too.
  if (v == static_cast<time_t>(-1)) {
    // The 64-bit constants keep the additions from overflowing on extreme client values.
    QEL_ERR("board time %lld-%lld-%d %d:%d:%d cannot be converted, clock not set", b.year + 1900LL, b.month + 1LL,
            b.mday, b.hour, b.minute, b.second);
    return;
  }
  if (qel_set_wall_time(v) != 0) QEL_ERR("set system time failed");
  printf("master: SETTIME 1\n");
  set_hw_time(t);
  printf("master: SETTIME 4\n");
  fflush(stdout);
}

void get_board_time(DialogRequest* rq) {
  printf("get board time\n");
  time_t now = qel_wall_time();
  struct tm t{};
  localtime_r(&now, &t);
  boardtime b = boardtime_of(t, true);
  printf("send board time\n");
  fflush(stdout);
  dialog_reply(rq->fd, code_of(rq), &b, sizeof b);
}

// Stores the display settings and then tells the capture side through its FIFO to load them again.
// The client gets no reply, so failures show only in the log.
void set_osd(DialogRequest* rq) {
  printf("set osd start....\n");
  int r;
  {
    // The lock covers just the file; it is free again before the FIFO is touched.
    ScopedLock lock(&g_settings_lock);
    r = board_file_store(OSD_CONFIG_FILE, rq->msg + sizeof(msghead), OSD_CONFIG_SIZE, 0644);
  }
  if (r == -1) {
    QEL_ERR("fopen osdcof file error");
    return;
  }
  // The old file is still in place in this case, and the reload record is sent all the same.
  if (r == -2) QEL_ERR("fwrite osdcof file error");
  // The open does not block: without a reader on the FIFO it fails at once instead of holding this
  // thread.
  int fd = board_fifo_open(kCaptureFifo, O_WRONLY);
  if (fd < 0) {
    QEL_ERR("open fifo_m2s_capture failed");
    return;
  }
  std::uint8_t msg[sizeof(Fifo_M2S_Msg)];
  std::size_t len = fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD, nullptr);
  // The record goes out in a single write, so a short count is a failure and is not continued.
  if (board_fifo_write(fd, msg, len) != static_cast<ssize_t>(len))
    printf("master:send osd change to capture error\n");
  else
    printf("set osd success\n");
  close(fd);
  fflush(stdout);
}

void get_osd(DialogRequest* rq) {
  printf("get osd\n");
  // Zeroed, because the reply has a fixed size and is sent even when the file is missing or short.
  std::uint8_t buf[OSD_CONFIG_SIZE] = {};
  ssize_t n = board_file_read(OSD_CONFIG_FILE, buf, sizeof buf);
  if (n < 0) QEL_ERR("fopen osdcof file error");
  else if (n == 0) QEL_ERR("fread osdcof file error");
  dialog_reply(rq->fd, code_of(rq), buf, sizeof buf);
}

// save.config as text (at most a few lines).
ssize_t read_save_config(saveset* s, int* lines) {
  char text[1024];
  // One byte is left for the terminator that saveconfig_parse needs.
  ssize_t n = board_file_read(SAVE_CONFIG_FILE, text, sizeof text - 1);
  if (n < 0) return -1;
  text[n] = 0;
  *lines = saveconfig_parse(text, s);
  // A file that opens but is empty returns 0 here with *lines at -1, so callers have to look at
  // both results.
  return n;
}

// Takes the recording options, completes them, writes them as text and asks for a settings save.
// The row accepts any length from 4 bytes, so the exact lengths are checked here.
void set_saveset(DialogRequest* rq) {
  printf("master:begin to set saveopt\n");
  // After the 4-byte header come 16 bytes (four values), 20 (save_enable as well) or 24, of which
  // the last four are ignored.
  if (rq->len != 20 && rq->len != 24 && rq->len != 28) {
    printf("<w>master:recv_len error, len=%d, sizeof(saveset)=%d\n", rq->len - 4, 20);
    fflush(stdout);
    return;
  }
  saveset s{};
  memcpy(&s, rq->msg + sizeof(msghead), rq->len == 20 ? 16 : 20);
  if (rq->len == 20) s.save_enable = 0;
  // A size of 0 means the client left it open.
  if (s.max_file_size == 0) {
    // Only the size the client left open takes the stored value, or the
    // default when none can be read; its other values stay.
    saveset stored{};
    int lines = -1;
    if (read_save_config(&stored, &lines) < 0) {
      QEL_ERR("open save.config failed");
      s.max_file_size = 200;
    } else if (lines < 1) {
      // Not even the first line could be read, and that line holds the size.
      QEL_ERR("fscanf for max_file_size failed");
      s.max_file_size = 200;
    } else {
      s.max_file_size = stored.max_file_size;
    }
  }
  // Lines and order must match what saveconfig_parse expects. With the longest numbers the five
  // lines take 131 characters, so the buffer cannot cut them and n stays the true length.
  char text[256];
  int n = snprintf(text, sizeof text, "MAX_FILE_SIZE:%uMB\nRES_DEV_SIZE:%uMB\nMAX_DATA_SIZE:%uMB\nFRAMES_PER_SAVE:%u\n",
                   s.max_file_size, s.res_dev_size, s.max_data_size, s.frames_per_save);
  if (rq->len == 20) printf("<w>master: SAVE_ENABLE:%d, SAVESET req use old params\n", 0);
  n += snprintf(text + n, sizeof text - n, "SAVE_ENABLE:%d\n", s.save_enable);
  int r;
  {
    ScopedLock lock(&g_settings_lock);
    r = board_file_store(SAVE_CONFIG_FILE, text, static_cast<size_t>(n), 0644);
  }
  if (r != 0) {
    printf("<w>master:open save.config failed: %s\n", strerror(errno));
    fflush(stdout);
    return;
  }
  fputs(text, stdout);
  // dialog_after_close then saves the settings and asks for a restart; with live left false, it
  // sets restart_needed.
  rq->save = true;
  DialogArgs* a = rq->args;
  {
    ScopedLock lock(a->mutex);
    // Only a change is recorded, so sending the same setting again adds no event. The comparison
    // and the update share one lock, so two connections cannot both log the same change.
    if (s.save_enable != *a->save_status) {
      printf("%s:%d:%s: ", __FILE_NAME__, __LINE__, __func__);
      printf("\n\n\nsave_status=%d->", *a->save_status);
      *a->save_status = s.save_enable;
      printf("%d\n!!!!!!!!!!!!!!", *a->save_status);
      write_event(s.save_enable ? EVENT_RECORD_ENABLED : EVENT_RECORD_DISABLED);
    }
  }
  printf("set saveopt success\n");
  fflush(stdout);
}

// True when /var/usbmedia is a directory of the root file system (no medium
// mounted there): its figures are then not the medium's.
bool usbmedia_unmounted_dir() {
  // A mounted directory has another device number than its parent. Equal inodes as well would mean
  // the root directory, which is its own parent. A missing path or a link gives false.
  struct stat a, b;
  if (dostat(kUsbMedia, &a, 1, 1) != 0 || !S_ISDIR(a.st_mode)) return false;
  std::string up = std::string(kUsbMedia) + "/..";
  if (dostat(up.c_str(), &b, 0, 1) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino != b.st_ino;
}

// Reports the stored recording options together with the figures of the medium. The reply is sent
// in any case; what could not be found out stays 0 or takes a default.
void get_saveset(DialogRequest* rq) {
  saveinfo si{};
  saveset s{};
  int lines = -1;
  if (read_save_config(&s, &lines) < 0) {
    printf("<w>master: open save config file failed\n");
    // The same 200 MB default as in set_saveset. The medium is not examined on this path, so its
    // figures stay 0.
    si.max_file_size = 200, si.res_dev_size = 0, si.max_data_size = 4294967295u, si.frames_per_save = 1;
    si.save_enable = 0;
  } else {
    si.max_file_size = s.max_file_size, si.res_dev_size = s.res_dev_size;
    si.max_data_size = s.max_data_size, si.frames_per_save = s.frames_per_save;
    si.save_enable = s.save_enable;
    // Fewer than five lines means SAVE_ENABLE was not read, and saveconfig_parse has left it at 1.
    if (lines < 5) printf("master: load old saveopt params, save_enable=1 default\n");
    if (!usbmedia_unmounted_dir()) {
      si.total_dev_size = getDiskTotalSpace(kUsbChannel);
      si.usage_dev_size = getDiskUsageSpace(kUsbChannel);
      si.free_dev_size = getDiskFreeSpace(kUsbChannel);
      int count = 0;
      si.data_dev_size = getTotalDataMBytes(kUsbChannel, &count);
      si.file_count = static_cast<std::uint32_t>(count);
    }
  }
  {
    ScopedLock lock(&record_lock);
    // A positive counter takes precedence over the number derived from the directory, even when
    // save.config could not be opened.
    if (g_file_count > 0) si.file_count = static_cast<std::uint32_t>(g_file_count);
  }
  printf("master: save_enable=%d, max_file_size=%uMB, res_dev_size=%uMB, max_data_size=%uMB, total_dev_size=%uMB, "
         "usage_dev_size=%uMB, free_dev_size=%uMB, data_dev_size=%uMB\n",
         si.save_enable, si.max_file_size, si.res_dev_size, si.max_data_size, si.total_dev_size, si.usage_dev_size,
         si.free_dev_size, si.data_dev_size);
  int n = dialog_reply(rq->fd, code_of(rq), &si, sizeof si);
  printf("master:main:message_len = %d\n", n);
  fflush(stdout);
}

// Takes the place of the common "bad message" line when dialog_serve drops a request below the
// row's minimum of 36 bytes.
void serial_short(int len) {
  QEL_ERR("bad message, just drop QEL_RQ_SETSERIAL!message_len=%d, size=%d\n", len, 36);
}

// Stores the body as raw bytes, the same layout get_serial reads back, so a change to scfg also
// changes the meaning of files already stored.
void set_serial(DialogRequest* rq) {
  scfg c = body<scfg>(rq);
  int r;
  {
    ScopedLock lock(&g_settings_lock);
    r = board_file_store(SERIAL_CFG_FILE, &c, sizeof c, 0644);
  }
  if (r == -1) {
    printf("<w>master: set_serial open config file failed: %s\n", strerror(errno));
  } else if (r != 0) {
    printf("<w>master: set_serial write to config error\n");
  } else {
    {
      // The flag is raised only after the file is in place, so whoever acts on it finds the new
      // settings.
      ScopedLock lock(rq->args->mutex);
      *rq->args->serial_flg = 1;
    }
    printf("master: set_serial write to config success, protocol=%d, baudrate=%u\n", c.protocol, c.const_baudrate);
  }
  fflush(stdout);
}

// Always answers: with a missing file the client gets zeros, with a short one the bytes that were
// read.
void get_serial(DialogRequest* rq) {
  scfg c{};
  ssize_t n = board_file_read(SERIAL_CFG_FILE, &c, sizeof c);
  if (n < 0) printf("<w>master: get_serial open config file failed\n");
  else if (n < static_cast<ssize_t>(sizeof c)) QEL_ERR("read from config error, readlen=%d", static_cast<int>(n));
  else printf("master: get_serial read from config success\n");
  int r = dialog_reply(rq->fd, code_of(rq), &c, sizeof c);
  if (r >= 0) {
    printf("message_len = %d\n", r);
    printf("master: get_serial read from config success, protocol=%d, baudrate=%u\n", c.protocol, c.const_baudrate);
  }
  fflush(stdout);
}

// Builds a single one-hour range from the system uptime; no recording is looked at. The whole
// zeroed structure is sent, so its unused entries are 0.
void get_record_time(DialogRequest* rq) {
  std::unique_ptr<recordtime> r(new recordtime());
  struct tm t{};
  getlocaltime(&t);
  r->size = sizeof(recordtime);
  r->count = 1;
  r->start[0] = boardtime_of(t, false);
  r->end[0] = r->start[0];
  r->end[0].hour += 1;
  int n = dialog_reply(rq->fd, code_of(rq), r.get(), sizeof *r);
  if (n >= 0)
    printf("master: send record time success, ret=%d, size=%d, couter=%d\n", n, static_cast<int>(sizeof *r), 1);
  fflush(stdout);
}

// A line that cannot be read counts as level 0.
std::uint32_t gpio_level(int fd, std::uint32_t pin) {
  gpio_line l{pin, 0};
  if (sys_ioctl(fd, GPIO_GET_LINE, &l) < 0) return 0;
  return l.value;
}

void get_if_status(DialogRequest* rq) {
  ifstatus s{};
  s.size = sizeof s;
  // Tests only that the channel directory exists, not that a medium is mounted.
  s.usb = access(qel_path(kUsbChannel).c_str(), F_OK) == 0 ? 1 : 0;
  int fd = sys_open(kGpio, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QEL_ERR("open gpio_fd failed");
    return;
  }
  // This line is active low: level 0 is reported as 1.
  s.ethernet = gpio_level(fd, 48) == 0 ? 1 : 0;
  int bt = get_boardtype();
  bool hd_name;
  {
    ScopedLock lock(&g_settings_lock);
    hd_name = strncmp(g_resolution, "HDMI", 4) == 0 || strncmp(g_resolution, "HDVI", 4) == 0;
  }
  // Both conditions are needed: board type 1 or 9, and a resolution name that begins with HDMI or
  // HDVI.
  s.inputmode = (bt == 1 || bt == 9) && hd_name ? 1 : 0;
  std::uint32_t in = gpio_level(fd, 34), out = gpio_level(fd, 26);
  // The same two lines serve either connector; inputmode picks the pair that receives them, and
  // the other pair stays 0.
  if (s.inputmode) s.dvi_in = in, s.dvi_out = out;
  else s.vga_in = in, s.vga_out = out;
  sys_close(fd);
  int n = dialog_reply(rq->fd, code_of(rq), &s, sizeof s);
  if (n >= 0)
    printf("master: send interface status success, ret=%d, size=%d, ethernet=%u, inputmode=%u, vga[in=%u out=%u], "
           "dvi[in=%u out=%u]\n",
           n, static_cast<int>(sizeof s), s.ethernet, s.inputmode, s.vga_in, s.vga_out, s.dvi_in, s.dvi_out);
  fflush(stdout);
}

// The list replies: a head and entries in one block, sized in size_t and
// never beyond what one reply carries.
constexpr std::size_t kPoweronMax = (kReplyBody - sizeof(poweronhead)) / sizeof(poweronentry);
// Without these limits dialog_reply would cut the body while the head still announced the full
// number of entries.
constexpr std::size_t kEventsMax = (kReplyBody - sizeof(eventhead)) / sizeof(event_entry);

// Sizes the block from the power-on count, fills it from the text file and writes the head last. A
// file that cannot be opened gives a reply with no entries.
void get_poweron_time(DialogRequest* rq) {
  int num = getPoweronNum();
  std::size_t cap = num > 0 ? static_cast<std::size_t>(num) : 0;
  if (cap > kPoweronMax) cap = kPoweronMax;
  std::size_t room = sizeof(poweronhead) + cap * sizeof(poweronentry);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[room]());
  if (!buf) {
    QEL_ERR("alloc memery for poweron struct failed");
    return;
  }
  poweronhead head{};
  head.size = sizeof head;
  memcpy(head.magic, FIFO_M2S_MAGIC_QELH, 4);
  // This is the counter itself and can exceed head.count, the number of entries sent.
  head.poweron = getPoweronNum();
  std::size_t taken = 0;
  auto* entries = reinterpret_cast<poweronentry*>(buf.get() + sizeof head);
  if (FILE* fp = fopen(qel_path(POWERON_CONFIG).c_str(), "re")) {
    char line[128];
    // The room is tested before the next line is read, so lines added since the count cannot
    // overrun the block.
    while (taken < cap && fgets(line, sizeof line, fp)) {
      // Passes over any line that does not begin with a digit.
      if (line[0] < '0' || line[0] > '9') continue;
      int index = 0, t = 0;
      // A line with an index alone is kept, with time 0.
      if (sscanf(line, "%d\t%d", &index, &t) < 1) continue;
      printf("%s:%d:%s: ", __FILE_NAME__, __LINE__, __func__);
      printf("count=%d, index=%d, time=%ld\n", static_cast<int>(taken), index, static_cast<long>(t));
      entries[taken++] = poweronentry{index, t};
    }
    fclose(fp);
  }
  head.count = static_cast<std::int32_t>(taken);
  head.bytes = static_cast<std::int32_t>(taken * sizeof(poweronentry));
  // Copied in only now, because count and bytes depend on how many lines were taken.
  memcpy(buf.get(), &head, sizeof head);
  printf("%s:%d:%s: ", __FILE_NAME__, __LINE__, __func__);
  printf("check before send\n");
  for (std::size_t i = 0; i < taken; i++)
    printf("\t%d.index=%d, time=%ld\n", static_cast<int>(i), entries[i].index, static_cast<long>(entries[i].time));
  fflush(stdout);
  dialog_reply(rq->fd, code_of(rq), buf.get(), sizeof head + taken * sizeof(poweronentry));
}

// Calls read_events twice, first without a buffer to learn the number, then to fill the block. A
// failed count gives an empty list, whereas a failed second read ends without a reply.
void get_events(DialogRequest* rq) {
  int counted = read_events(nullptr, 0);
  std::size_t cap = counted > 0 ? static_cast<std::size_t>(counted) : 0;
  if (cap > kEventsMax) cap = kEventsMax;
  std::size_t room = sizeof(eventhead) + cap * sizeof(event_entry);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[room]());
  if (!buf) {
    QEL_ERR("alloc memery for events failed");
    return;
  }
  printf("%s:%d:%s: ", __FILE_NAME__, __LINE__, __func__);
  printf("1.count_tmp=%d, count=%d\n", counted, static_cast<int>(cap));
  auto* entries = reinterpret_cast<event_entry*>(buf.get() + sizeof(eventhead));
  int got = 0;
  if (cap > 0) {
    // The file may have grown since it was counted: at most cap are taken.
    got = read_events(entries, static_cast<int>(cap));
    if (got < 0) {
      QEL_ERR("read events failed");
      return;
    }
  }
  printf("2.count=%d\n", got);
  eventhead head{};
  head.size = sizeof head;
  memcpy(head.magic, FIFO_M2S_MAGIC_QELH, 4);
  head.count = got;
  // Follows the entries really read, not the room reserved, so it agrees with the length passed to
  // dialog_reply.
  head.bytes = got * static_cast<int>(sizeof(event_entry));
  memcpy(buf.get(), &head, sizeof head);
  printf("check before send events, count=%d\n", got);
  for (int i = 0; i < got; i++)
    printf("\t%hu.type=%hu, time=%ld\n", entries[i].index, entries[i].type, static_cast<long>(entries[i].time));
  fflush(stdout);
  dialog_reply(rq->fd, code_of(rq), buf.get(), sizeof head + static_cast<std::size_t>(got) * sizeof(event_entry));
}

void get_dev_status(DialogRequest* rq) {
  struct devstatus d;
  monitor_copy_devstatus(&d);
  dialog_reply(rq->fd, code_of(rq), &d, sizeof d);
}

void get_slave_status(DialogRequest* rq) {
  printf("send slavestatus\n");
  fflush(stdout);
  struct slavestatus s;
  monitor_copy_slavestatus(&s);
  dialog_reply(rq->fd, code_of(rq), &s, sizeof s);
}

void get_status(DialogRequest* rq) {
  struct qelstatus st;
  {
    // Status mutex first, then the settings lock (for the copy of the
    // network settings and inside the rebuild).
    ScopedLock status(&mutex);
    net_cfg_rec cfg;
    {
      ScopedLock settings(&g_settings_lock);
      cfg = net_cfg;
    }
    // Rebuilds the shared record while the status mutex is held. The settings lock must be free
    // again here, because the rebuild takes it itself.
    getqelstatus(&cfg, &qelstatus);
    st = qelstatus;
  }
  // Sends the local copy after both locks are released, so a slow client cannot hold up other
  // users of the status.
  dialog_reply(rq->fd, code_of(rq), &st, sizeof st);
}

void get_uptime(DialogRequest* rq) {
  struct tm t{};
  getlocaltime(&t);
  std::unique_ptr<uptimeinfo> u(new uptimeinfo());
  u->size = sizeof(uptimeinfo);
  // The uptime is expressed as a date counted from 1970, so the year field is normally 70 and the
  // hour includes the zone offset.
  u->uptime = boardtime_of(t, false);
  int n = dialog_reply(rq->fd, code_of(rq), u.get(), sizeof *u);
  if (n >= 0) printf("master: send uptime success, ret=%d, %d:%d:%d\n", n, t.tm_hour, t.tm_min, t.tm_sec);
  fflush(stdout);
}

void restart_cmd(DialogRequest*) { qel_system("/sbin/reboot -f \n"); }

// The two commands are joined by ';', so the reboot follows even if the removal fails. The pattern
// leaves names in /mnt that begin with a dot.
void set_default(DialogRequest*) { qel_system("rm /mnt/* -rf; reboot -f \n"); }

// On a DM8107 encoder all four values come from the window registers. Other boards supply only the
// start position through the register driver, so width and height stay 0. Failed reads leave
// zeros, and the reply is still sent.
void get_video_dim(DialogRequest* rq) {
  videodim v{};
  v.size = sizeof v;
  if (boardtype_is_dm8107enc(get_boardtype())) {
    capture_dim d{};
    getDimension(&d);
    v.width = d.width, v.height = d.height, v.x = d.x, v.y = d.y;
  } else {
    int fd = sys_open(kRegModify, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      QEL_ERR("open REG_MODIFY_FILE");
    } else {
      // One structure serves both ways: the address goes in and the driver's value is taken from
      // it after the read.
      reg_modify_cmd c{kWindowX, 0};
      if (sys_read(fd, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) v.x = static_cast<std::int16_t>(c.value & 0xFFFF);
      c = {kWindowY, 0};
      if (sys_read(fd, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) v.y = static_cast<std::int16_t>(c.value & 0xFFFF);
      sys_close(fd);
    }
  }
  dialog_reply(rq->fd, code_of(rq), &v, sizeof v);
}

// A failure is only logged, so the caller goes on with its next register.
void write_reg(int fd, std::uint32_t addr, std::uint32_t value) {
  reg_modify_cmd c{addr, value};
  if (sys_write(fd, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) QEL_ERR("write REG_MODIFY_FILE 0x%08x", addr);
}

// Remembers one position for each window size. Reading, changing and storing happen under one
// lock, so that two clients cannot undo each other's entry. A missing file leaves ini zeroed,
// which means all slots are free.
void record_window(const videodim& v) {
  ScopedLock lock(&g_settings_lock);
  capture_ini ini{};
  if (board_file_read(CAPTUREDIM_FILE, &ini, sizeof ini) < 0) QEL_ERR("open CAPTUREDIM_FILE for read");
  int i = capture_ini_slot(&ini, v.width, v.height);
  // The size is new and the table is full: the file stays as it is.
  if (i < 0) return;
  ini.entry[i] = {v.width, v.height, v.x, v.y};
  int r = board_file_store(CAPTUREDIM_FILE, &ini, sizeof ini, 0644);
  if (r == -1) QEL_ERR("open CAPTUREDIM_FILE for write");
  else if (r != 0) QEL_ERR("write CAPTUREDIM_FILE");
}

void set_video_dim(DialogRequest* rq) {
  videodim v = body<videodim>(rq);
  // In this request -1 marks a value as not given. A register address without a value drops the
  // whole request, window included.
  if (v.reg_addr != -1 && v.reg_value == -1) return;
  bool window = v.width > 0 && v.height > 0;
  if (boardtype_is_dm8107enc(get_boardtype())) {
    // setDimension writes all four fields at once, so both coordinates must be given here. The
    // other boards take each one separately: x = 10 with y = -1 writes only kWindowX.
    if (window && v.x != -1 && v.y != -1) {
      capture_dim d{v.width, v.height, v.x, v.y};
      setDimension(&d);
    }
  } else {
    int fd = sys_open(kRegModify, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      QEL_ERR("open REG_MODIFY_FILE");
      return;
    }
    if (window) {
      // The 16-bit value is sign-extended to the register's 32 bits: -2 is written as 0xFFFFFFFE.
      if (v.x != -1) write_reg(fd, kWindowX, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.x)));
      if (v.y != -1) write_reg(fd, kWindowY, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.y)));
    }
    if (v.reg_addr > 0 && v.reg_value != -1) {
      std::uint32_t addr = static_cast<std::uint32_t>(v.reg_addr);
      // A client may set one register of the video front end, no other.
      if (videodim_reg_allowed(addr)) write_reg(fd, addr, static_cast<std::uint32_t>(v.reg_value));
      else QEL_ERR("register 0x%08x is not a video front-end register, not written", addr);
    }
    sys_close(fd);
  }
  // Reached even when a register write failed, but not when the register device could not be
  // opened.
  if (window) record_window(v);
}

void set_user_data(DialogRequest* rq) {
  userdata u = body<userdata>(rq);
  if (u.len < 0) {
    QEL_ERR("bad message, just drop QEL_RQ_SETUSERDATA: len=%d!\n", u.len);
    return;
  }
  // Longer lengths are cut to USERDATA_MAX, so no more than that is read from u.data. Only n bytes
  // are stored: the file's own size keeps the length, and get_user_data takes it from there.
  std::size_t n = u.len > USERDATA_MAX ? USERDATA_MAX : static_cast<std::size_t>(u.len);
  int r;
  {
    ScopedLock lock(&g_settings_lock);
    r = board_file_store(USERDATA_FILE, u.data, n, 0644);
  }
  if (r == -1) QEL_ERR("open USERDATA_FILE to write");
  else if (r != 0) QEL_ERR("write USERDATA_FILE");
}

void get_user_data(DialogRequest* rq) {
  userdata u{};
  u.size = sizeof u;
  ssize_t n = board_file_read(USERDATA_FILE, u.data, sizeof u.data);
  // A missing file is answered with len 0, just like an empty one.
  if (n < 0) QEL_ERR("open USERDATA_FILE to read");
  else u.len = static_cast<std::int32_t>(n);
  dialog_reply(rq->fd, code_of(rq), &u, sizeof u);
}

// The number in each row is the shortest whole message, header included; 4 means no body is
// required. A handler that calls body() depends on it, so it must grow with the structure.
// QEL_RQ_SETSAVESET has 4 because set_saveset checks its several lengths itself.
const DialogEntry kRows[] = {
    {QEL_RQ_SETBOARDTIME, "QEL_RQ_SETBOARDTIME", 44, set_board_time, nullptr},
    {QEL_RQ_GETBOARDTIME, "QEL_RQ_GETBOARDTIME", 4, get_board_time, nullptr},
    {QEL_RQ_SETOSD, "QEL_RQ_SETOSD", 372, set_osd, nullptr},
    {QEL_RQ_GETOSD, "QEL_RQ_GETOSD", 4, get_osd, nullptr},
    {QEL_RQ_SETSAVESET, "QEL_RQ_SETSAVESET", 4, set_saveset, nullptr},
    {QEL_RQ_GETSAVESET, "QEL_RQ_GETSAVESET", 4, get_saveset, nullptr},
    {QEL_RQ_SETSERIAL, "QEL_RQ_SETSERIAL", 36, set_serial, serial_short},
    {QEL_RQ_GETSERIAL, "QEL_RQ_GETSERIAL", 4, get_serial, nullptr},
    {QEL_RQ_GETRECORDTIME, "QEL_RQ_GETRECORDTIME", 4, get_record_time, nullptr},
    {QEL_RQ_GETIFSTATUS, "QEL_RQ_GETIFSTATUS", 4, get_if_status, nullptr},
    {QEL_RQ_GETPOWERONTIME, "QEL_RQ_GETPOWERONTIME", 4, get_poweron_time, nullptr},
    {QEL_RQ_GETEVENTS, "QEL_RQ_GETEVENTS", 4, get_events, nullptr},
    {QEL_RQ_GETDEVSTATUS, "QEL_RQ_GETDEVSTATUS", 4, get_dev_status, nullptr},
    {QEL_RQ_GETSLAVESTATUS, "QEL_RQ_GETSLAVESTATUS", 4, get_slave_status, nullptr},
    {QEL_RQ_GETUPTIME, "QEL_RQ_GETUPTIME", 4, get_uptime, nullptr},
    {QEL_RQ_GETSTATUS, "QEL_RQ_GETSTATUS", 4, get_status, nullptr},
    {QEL_RQ_RESTARTCMD, "QEL_RQ_RESTARTCMD", 4, restart_cmd, nullptr},
    {QEL_RQ_SETDEFAULT, "QEL_RQ_SETDEFAULT", 4, set_default, nullptr},
    {QEL_RQ_GETVIDEODIM, "QEL_RQ_GETVIDEODIM", 4, get_video_dim, nullptr},
    {QEL_RQ_SETVIDEODIM, "QEL_RQ_SETVIDEODIM", 40, set_video_dim, nullptr},
    {QEL_RQ_SETUSERDATA, "QEL_RQ_SETUSERDATA", 84, set_user_data, nullptr},
    {QEL_RQ_GETUSERDATA, "QEL_RQ_GETUSERDATA", 4, get_user_data, nullptr},
};

// Reads a hexadecimal setting, with or without "0x". The whole text has to be a number: an empty
// one or one with trailing characters gives the default.
std::uint32_t env_hex(const char* name, std::uint32_t def) {
  const char* v = getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long x = strtoul(v, &end, 16);
  return end && *end == 0 ? static_cast<std::uint32_t>(x) : def;
}

}  // namespace

// The count follows from the array, so a new row needs no change here.
const DialogRows dialog_maint_rows = {kRows, sizeof kRows / sizeof kRows[0]};

// Accepts an aligned address whose four bytes all lie within the range. With the defaults,
// 0x01C71FFC is the last one accepted. The test last >= 3 keeps the subtraction from wrapping when
// the limit is set very low.
bool videodim_reg_allowed(std::uint32_t addr) {
  std::uint32_t first = env_hex("QEL_VFE_REG_FIRST", 0x01C70000u);
  std::uint32_t last = env_hex("QEL_VFE_REG_LAST", 0x01C71FFFu);
  return addr % 4 == 0 && addr >= first && last >= 3 && addr <= last - 3;
}

// An entry of the same size wins over a free one, so the search continues after a free slot is
// found. With 720x576, 0x0 and 640x480 stored, 640x480 gives 2 and 800x600 gives 1. The result is
// -1 when neither exists.
int capture_ini_slot(const capture_ini* ini, int width, int height) {
  int free_slot = -1;
  for (int i = 0; i < CAPTUREDIM_ENTRIES; i++) {
    const auto& e = ini->entry[i];
    if (e.width == width && e.height == height) return i;
    if (free_slot < 0 && e.width == 0 && e.height == 0) free_slot = i;
  }
  return free_slot;
}

int saveconfig_parse(const char* text, saveset* out) {
  *out = saveset{};
  // Stands for files without a SAVE_ENABLE line: four good lines alone return 4 with saving
  // enabled.
  out->save_enable = 1;
  static const char* const kKeys[] = {"MAX_FILE_SIZE:%uMB", "RES_DEV_SIZE:%uMB", "MAX_DATA_SIZE:%uMB",
                                      "FRAMES_PER_SAVE:%u"};
  std::uint32_t* vals[] = {&out->max_file_size, &out->res_dev_size, &out->max_data_size, &out->frames_per_save};
  // One item a line, in the order written; reading stops at the first line
  // that is not the expected one.
  const char* p = text;
  int lines = 0;
  for (int i = 0; i < 4; i++) {
    // Only the number is counted by sscanf, so a missing "MB" goes unnoticed. A wrong second line
    // returns 1 and leaves the later values 0; a wrong first line returns -1.
    if (sscanf(p, kKeys[i], vals[i]) != 1) return lines ? lines : -1;
    lines++;
    const char* nl = strchr(p, '\n');
    if (!nl) return lines;
    p = nl + 1;
  }
  int en;
  // This line is optional; without it the result stays 4.
  if (sscanf(p, "SAVE_ENABLE:%d", &en) == 1) {
    out->save_enable = en;
    lines++;
  }
  return lines;
}
