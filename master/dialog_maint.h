// The control requests that read the device's state, set its clock, store or
// return its small files, report recording and interface status, and reboot
// or reset the board. Their rows are dialog_maint_rows (dialog.h); this
// header holds the records they carry and the files they keep.
#pragma once
#include <cstddef>
#include <cstdint>

// A broken-down local time as it travels (the fields of struct tm in order).
struct boardtime {
  std::int32_t year;   // minus 1900
  std::int32_t month;  // 0..11
  std::int32_t mday;
  std::int32_t yday;
  std::int32_t wday;
  std::int32_t hour;
  std::int32_t minute;
  std::int32_t second;
  std::int32_t reserved;  // 0
  std::int32_t isdst;
};
static_assert(sizeof(boardtime) == 40);
static_assert(offsetof(boardtime, hour) == 20 && offsetof(boardtime, isdst) == 36);

// Body of QEL_RQ_SETSAVESET (16 or 20 bytes of it are used).
struct saveset {
  std::uint32_t max_file_size;  // MB; 0: keep the stored value
  std::uint32_t res_dev_size;   // MB
  std::uint32_t max_data_size;  // MB
  std::uint32_t frames_per_save;
  std::int32_t save_enable;
};
static_assert(sizeof(saveset) == 20);

// Body of QEL_RS_GETSAVESET.
struct saveinfo {
  std::uint32_t max_file_size;
  std::uint32_t res_dev_size;
  std::uint32_t max_data_size;
  std::uint32_t frames_per_save;
  std::uint32_t total_dev_size;
  std::uint32_t usage_dev_size;
  std::uint32_t free_dev_size;
  std::uint32_t data_dev_size;
  std::uint32_t file_count;
  std::int32_t save_enable;
};
static_assert(sizeof(saveinfo) == 40);
static_assert(offsetof(saveinfo, total_dev_size) == 16 && offsetof(saveinfo, save_enable) == 36);

// Body of QEL_RS_GETRECORDTIME.
constexpr int RECORDTIME_MAX = 100;
struct recordtime {
  std::int32_t size;  // 8040
  std::int32_t count;
  boardtime start[RECORDTIME_MAX];
  boardtime end[RECORDTIME_MAX];
  std::uint8_t reserved[32];
};
static_assert(sizeof(recordtime) == 8040);
static_assert(offsetof(recordtime, start) == 8 && offsetof(recordtime, end) == 4008);

// Body of QEL_RS_GETIFSTATUS.
struct ifstatus {
  std::uint32_t size;  // 68
  std::uint32_t usb;
  std::uint32_t reserved0;
  std::uint32_t ethernet;
  std::uint32_t inputmode;  // 1: HDMI/DVI input
  std::uint32_t vga_in;
  std::uint32_t vga_out;
  std::uint32_t dvi_in;
  std::uint32_t dvi_out;
  std::uint8_t reserved[32];
};
static_assert(sizeof(ifstatus) == 68);
static_assert(offsetof(ifstatus, ethernet) == 12 && offsetof(ifstatus, dvi_out) == 32);

// Head of QEL_RS_GETPOWERONTIME, then n entries.
struct poweronhead {
  std::int32_t size;  // 20
  char magic[4];      // "qelh"
  std::int32_t poweron;
  std::int32_t count;
  std::int32_t bytes;  // 8 * count
};
static_assert(sizeof(poweronhead) == 20);
struct poweronentry {
  std::int32_t index;  // boot number
  std::int32_t time;   // seconds since 1970
};
static_assert(sizeof(poweronentry) == 8);

// Head of QEL_RS_GETEVENTS, then n event_entry records (event_log.h).
struct eventhead {
  std::int32_t size;  // 32
  char magic[4];      // "qelh"
  std::int32_t count;
  std::int32_t bytes;  // 12 * count
  std::uint8_t reserved[16];
};
static_assert(sizeof(eventhead) == 32);

// Body of QEL_RS_GETUPTIME.
struct uptimeinfo {
  std::int32_t size;  // 4084
  std::int32_t reserved0;
  boardtime uptime;
  std::uint8_t reserved[4084 - 48];
};
static_assert(sizeof(uptimeinfo) == 4084);

// Body of QEL_RQ_SETVIDEODIM and QEL_RS_GETVIDEODIM.
struct videodim {
  std::int32_t size;  // 36
  std::int16_t width;
  std::int16_t height;
  std::int16_t x;
  std::int16_t y;
  std::int32_t reserved12;
  std::int32_t reserved16;
  std::int32_t reg_addr;   // -1: none
  std::int32_t reg_value;  // -1: none
  std::int32_t reserved28;
  std::int32_t reserved32;
};
static_assert(sizeof(videodim) == 36);
static_assert(offsetof(videodim, x) == 8 && offsetof(videodim, reg_addr) == 20);

// capture.ini: 8 bytes kept as found, then one window per input size.
constexpr int CAPTUREDIM_ENTRIES = 32;
struct capture_ini {
  std::uint8_t head[8];
  struct {
    std::int32_t width, height, x, y;
  } entry[CAPTUREDIM_ENTRIES];
};
static_assert(sizeof(capture_ini) == 520);

// Body of QEL_RQ_SETUSERDATA and QEL_RS_GETUSERDATA.
constexpr int USERDATA_MAX = 72;
struct userdata {
  std::int32_t size;  // 80
  std::int32_t len;   // 0..72
  std::uint8_t data[USERDATA_MAX];
};
static_assert(sizeof(userdata) == 80);

#define SAVE_CONFIG_FILE "/mnt/apps/configFile/save.config"
#define SERIAL_CFG_FILE "/mnt/apps/configFile/serial.cfg"
#define CAPTUREDIM_FILE "/mnt/apps/configFile/capture.ini"
#define USERDATA_FILE "/mnt/apps/configFile/userdata.ini"
#define OSD_CONFIG_FILE "/mnt/apps/configFile/osd.config"

// The register block a QEL_RQ_SETVIDEODIM may write directly: the video
// front end's registers (QEL_VFE_REG_FIRST and QEL_VFE_REG_LAST, hexadecimal;
// default 0x01C70000 to 0x01C71FFF, which holds the two window registers).
// True when the 32-bit register at addr lies inside it.
bool videodim_reg_allowed(std::uint32_t addr);

// The entry of capture.ini that a window of this size goes to: the one of
// the same size, else the first free one; -1 when all hold other sizes.
int capture_ini_slot(const capture_ini* ini, int width, int height);

// The five values of save.config text (missing SAVE_ENABLE line: 1): the
// number of the four size lines read (4 when all), -1 when none.
int saveconfig_parse(const char* text, saveset* out);
