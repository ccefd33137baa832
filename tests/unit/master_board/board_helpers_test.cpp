// Register, storage and event-log helpers on the simulated board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "board/sim_root.h"
#include "master/board_helpers.h"
#include "master/event_log.h"
#include "platform/board/board_regs_if.h"
#include "platform/sys/sys_dev.h"
#include <fcntl.h>

namespace {
// The board helpers take board paths such as /var, while direct libc calls in these tests must put
// root_ in front to reach the same files.
class Helpers : public SimRootTest {};

TEST_F(Helpers, PhysicalWordsAndTheCaptureWindow) {
  MemRdwr w{};
  w.op = 0;
  w.addr = 0x01C70418;
  w.len = 1;
  w.value = 0xDEADBEEF;
  EXPECT_EQ(memRdwr(&w), 0);
  MemRdwr r{};
  r.op = 1;
  r.addr = 0x01C70418;
  r.len = 1;
  EXPECT_EQ(memRdwr(&r), 0);
  EXPECT_EQ(r.read_value, 0xDEADBEEFu);
  // The address is split in two parts that add up to it again: 0x01C70000 + 0x0418 = 0x01C70418.
  EXPECT_EQ(r.offset, 0x0418u);
  EXPECT_EQ(r.map_base, 0x01C70000u);

  struct Case {
    capture_dim in, out;
  };
  // Each field keeps 10 bits: 1280 - 1024 = 256, 1200 - 1024 = 176, and 2048 leaves 0. No sign
  // survives, so -1 reads back as 1023.
  const Case cases[] = {
      {{1000, 720, 10, 20}, {1000, 720, 10, 20}},
      {{1023, 1023, 1023, 1023}, {1023, 1023, 1023, 1023}},
      {{1280, 1200, 1030, 2048}, {256, 176, 6, 0}},  // above 1023: the high bits are lost
      {{-1, 0, 0, -1}, {1023, 0, 0, 1023}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setDimension(&c.in), 0);
    capture_dim d{};
    EXPECT_EQ(getDimension(&d), 0);
    EXPECT_EQ(d.width, c.out.width);
    EXPECT_EQ(d.height, c.out.height);
    EXPECT_EQ(d.x, c.out.x);
    EXPECT_EQ(d.y, c.out.y);
  }
  // getDimension returns only the four fields, so the raw word is read to see bit 15.
  MemRdwr raw{};
  raw.op = 1;
  raw.addr = 0x481055C0;
  raw.len = 1;
  memRdwr(&raw);
  EXPECT_EQ(raw.read_value & 0x8000u, 0x8000u) << "bit 15 set on write";

  faults("open /dev/mem EACCES\n");
  MemRdwr f{};
  f.op = 1;
  f.addr = 0x01C70418;
  f.len = 1;
  // The nonzero start value shows that a failed read clears read_value instead of leaving it
  // alone.
  f.read_value = 7;
  EXPECT_EQ(memRdwr(&f), -1);
  EXPECT_EQ(f.read_value, 0u);
  capture_dim d{};
  EXPECT_EQ(getDimension(&d), -1);
  EXPECT_EQ(setDimension(&d), -1);
}

TEST_F(Helpers, FilesDirectoriesAndDisks) {
  qel_mkdirs(root_ + "/var/usbmedia/channel_1");
  // Starting from 99 proves that count is written even when the directory is empty.
  int count = 99;
  EXPECT_EQ(getTotalDataMBytes("/var/usbmedia/channel_1/", &count), 1u) << "only . and ..";
  EXPECT_EQ(count, 0) << "never below 0";
  for (const char* n : {"a.ts", "b.ts", "c.ts"}) {
    std::string p = root_ + "/var/usbmedia/channel_1/" + n;
    FILE* fp = fopen(p.c_str(), "w");
    ASSERT_TRUE(fp);
    ASSERT_EQ(ftruncate(fileno(fp), 3 << 20), 0);
    fclose(fp);
  }
  // Three files of 3 MiB add 9 to the 1 already reported for the empty directory. The count is one
  // below the number of files, hence 2 here. A missing directory gives 0 for both.
  EXPECT_EQ(getTotalDataMBytes("/var/usbmedia/channel_1/", &count), 10u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(getTotalDataMBytes("/var/usbmedia/none/", &count), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(get_file_size("/var/usbmedia/channel_1/a.ts"), 3u << 20);
  EXPECT_EQ(get_file_size("/var/usbmedia/channel_1/none"), 0xFFFFFFFFu);

  uint32_t total = getDiskTotalSpace("/var"), fr = getDiskFreeSpace("/var"), used = getDiskUsageSpace("/var");
  EXPECT_GT(total, 0u);
  EXPECT_LE(fr, total);
  EXPECT_EQ(used, total - fr);
  EXPECT_EQ(getDiskTotalSpace("/nonexistent"), 0u);

  struct stat st;
  // The relative target is resolved from the link's own directory, so it stays inside root_; an
  // absolute one would point outside it.
  ASSERT_EQ(symlink("channel_1", (root_ + "/var/usbmedia/link").c_str()), 0);
  EXPECT_EQ(dostat("/var/usbmedia/link", &st, 0, 1), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With the third argument 1 the link itself is reported; with 0, as above, it is followed to the
  // directory.
  EXPECT_EQ(dostat("/var/usbmedia/link", &st, 1, 1), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dostat("/var/usbmedia/none", &st, 1, 1), -1);
  EXPECT_EQ(boardtype_is_dm8107enc(11) + boardtype_is_dm8107enc(20), 2);
  EXPECT_EQ(boardtype_is_dm8107enc(3) + boardtype_is_dm8107dec(11), 0);
  EXPECT_EQ(xstrtoi("1aF"), 0x1AFu);
  EXPECT_EQ(xstrtoi("1z"), 0x10u) << "another character counts as 0";
}

TEST_F(Helpers, EventLog) {
  EXPECT_EQ(read_events(nullptr, 0), -1) << "no events file";
  qel_mkdirs(root_ + "/mnt/apps/configFile");
  // Taken before the first write, so it is a lower bound for the stored time.
  time_t before = time(nullptr);
  EXPECT_EQ(write_event(EVENT_RECORD_DISABLED), 0);
  EXPECT_EQ(write_event(EVENT_RECORD_ENABLED), 0);
  event_entry e[4];
  memset(e, 0, sizeof e);
  ASSERT_EQ(read_events(e, 4), 2);
  EXPECT_EQ(e[0].type, 4);
  EXPECT_EQ(e[1].type, 5);
  EXPECT_EQ(e[1].index, 1);
  EXPECT_GE(e[0].time, before);

  // Only times 100, 200 and 300 count. The others fail on form or range: a space in place of the
  // tab, a type above 65535, a time beyond 32 bits. The record text behind 5000 x's must not count
  // as a line of its own, while the last line counts without a newline.
  write("/mnt/apps/configFile/events",
        "type:4\ttime:100\n"
        "garbage line\n"
        "type:70000\ttime:5\n"  // type beyond 16 bits
        "type:5 time:6\n"
        "type:5\ttime:99999999999\n"
        "\n"
        "type:5\ttime:200\n" +
            std::string(5000, 'x') + "type:4\ttime:1\n"
        "type:4\ttime:300");
  memset(e, 0, sizeof e);
  // A null buffer with no room asks for the number of valid events only.
  EXPECT_EQ(read_events(nullptr, 0), 3);
  ASSERT_EQ(read_events(e, 4), 3);
  const int times[] = {100, 200, 300};
  for (int i = 0; i < 3; i++) {
    // Indexes number the accepted events, so skipped lines leave no gaps.
    EXPECT_EQ(e[i].index, i);
    EXPECT_EQ(e[i].time, times[i]);
  }
  EXPECT_EQ(read_events(e, 2), 2) << "no more than the room";

  // A link planted in the file's place is neither written through nor read.
  write("/outside", "type:5\ttime:7\n");
  // The regular file must go first, since symlink fails on an existing name. The target holds a
  // valid event, so a reader that followed the link would return 1, not -1.
  unlink((root_ + "/mnt/apps/configFile/events").c_str());
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/mnt/apps/configFile/events").c_str()), 0);
  EXPECT_EQ(write_event(EVENT_RECORD_ENABLED), -1);
  EXPECT_EQ(read_events(nullptr, 0), -1);
  EXPECT_EQ(read("/outside"), "type:5\ttime:7\n");
}

TEST(LocalTime, UptimeAsADateWithThePinnedZone) {
  const char* old = getenv("TZ");
  // Copied because the later setenv calls may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    long seconds;
    int mday, hour, min;
  };
  // 3 days and 2 hours after 1 January is the 4th at 02:00. In POSIX notation UTC-8 lies 8 hours
  // east of UTC, so 01:30 becomes 09:30.
  const Case cases[] = {
      {"UTC", (3 * 24 + 2) * 3600L, 4, 2, 0},
      {"UTC", 90 * 60L, 1, 1, 30},
      {"UTC-8", 90 * 60L, 1, 9, 30},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    struct tm t;
    // The filler makes a field that the helper fails to set differ from the expected values, which
    // zeros could hide for tm_mon.
    memset(&t, 0x55, sizeof t);
    uptime_localtime(c.seconds, &t);
    EXPECT_EQ(t.tm_year, 70) << c.tz;
    EXPECT_EQ(t.tm_mon, 0) << c.tz;
    EXPECT_EQ(t.tm_mday, c.mday) << c.tz;
    EXPECT_EQ(t.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(t.tm_min, c.min) << c.tz;
  }
  struct tm t;
  EXPECT_EQ(getlocaltime(&t), 0);
  EXPECT_EQ(getlocaltime(nullptr), 0);
  // TZ belongs to the whole process, so later tests need it put back, and unset differs from
  // empty.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
}  // namespace

namespace {
TEST_F(Helpers, RegisterDriverAndRtcOfTheSimulatedBoard) {
  int fd = sys_open("/dev/davinci_reg_modify", O_RDWR);
  ASSERT_GE(fd, 0);
  reg_modify_cmd c{0x01C70418, 0x1234};
  // One record is 8 bytes, the address followed by the value.
  EXPECT_EQ(sys_write(fd, &c, sizeof c), 8);
  MemRdwr m{};
  m.op = 1;
  m.addr = 0x01C70418;
  m.len = 1;
  EXPECT_EQ(memRdwr(&m), 0);
  EXPECT_EQ(m.read_value, 0x1234u) << "the register driver and /dev/mem reach the same word";
  // Now the opposite direction, at another address so that the earlier 0x1234 plays no part.
  m.op = 0;
  m.value = 0x55;
  m.addr = 0x01C70410;
  memRdwr(&m);
  // The address in the buffer is input to the read, which fills in the value beside it.
  reg_modify_cmd q{0x01C70410, 0};
  EXPECT_EQ(sys_read(fd, &q, sizeof q), 8);
  EXPECT_EQ(q.value, 0x55u);
  sys_close(fd);

  int rtc = sys_open("/dev/rtc0", O_RDONLY);
  ASSERT_GE(rtc, 0);
  // Months count from 0 and years from 1900, hence 5 and 124.
  rtc_time_rec t{0, 30, 12, 15, 5, 124, 0, 0, 0};  // 15 June 2024 12:30:00
  EXPECT_EQ(sys_ioctl(rtc, RTC_SET_TIME_REQ, &t), 0);
  rtc_time_rec back{};
  EXPECT_EQ(sys_ioctl(rtc, RTC_RD_TIME_REQ, &back), 0);
  EXPECT_EQ(back.tm_year, 124);
  EXPECT_EQ(back.tm_mon, 5);
  EXPECT_EQ(back.tm_mday, 15);
  // Only the minute, 61, is out of range, so the refusal rests on it alone.
  rtc_time_rec bad{0, 61, 0, 1, 0, 124, 0, 0, 0};
  EXPECT_EQ(sys_ioctl(rtc, RTC_SET_TIME_REQ, &bad), -1);
  sys_close(rtc);
}
}  // namespace
