// The status, time, file and maintenance requests of the control protocol,
// each served the way a connection is: the message written to one end of a
// socket pair, the connection's code run on the other, then the reply, the
// files under the board root, the encoder's FIFO and the flags looked at.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/osd_config.h"
#include "common/qel_path.h"
#include "common/serial_records.h"
#include "common/slave_info.h"
#include "common/status_records.h"
#include "master/dialog.h"
#include "master/dialog_maint.h"
#include "master/event_log.h"
#include "master/lifecycle.h"
#include "master/monitor.h"
#include "master/settings.h"
#include "master/status.h"
#include "master_control/control_request.h"
#include "support/temp_dir.h"

namespace {

// Runs maintenance requests against a temporary board root and judges them by the reply, the
// stored files and the flags. A test puts files in place, serve passes the message through
// serve_control_request and condenses the flags into an Outcome, and reply_body lifts the record
// out of the reply. Requests in one test build on each other: a get returns what an earlier set or
// a directly written file left, and save_status_ carries the recording enable from one connection
// to the next. The last test calls the save.config parser directly, without a connection.
template <typename T>
T reply_body(const std::string& reply) {
  // The record starts after the four header bytes, "qel" and the code. A reply that is too short
  // gives an all-zero record, so a test that expects zeros has to check the reply size as well.
  T v{};
  if (reply.size() >= 4 + sizeof v) memcpy(&v, reply.data() + 4, sizeof v);
  return v;
}

// save stands for a restart flag of exactly 2 and live for a dynamic flag of 1. The connect and
// restart-needed flags of the served request are dropped here.
struct Outcome {
  std::string reply;
  bool save, live;
  int serial_flg;
};

class MaintRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock test compares the board's time with timegm, which works in UTC. tzset follows
    // because localtime_r need not look at TZ again by itself.
    setenv("TZ", "UTC", 1);
    tzset();
    qel_mkdirs(qel_path("/mnt/apps/configFile"));
    qel_mkdirs(qel_path("/dev/shm"));
    save_status_ = 0;
  }

  Outcome serve(const std::string& m) {
    ServedRequest r = serve_control_request(m, &save_status_);
    return Outcome{r.reply, r.restart_flg == 2, r.dynamic_flg == 1, r.serial_flg};
  }

  std::string file(const char* board_path) const { return root_.read(board_path); }
  bool exists(const char* board_path) const { return access(qel_path(board_path).c_str(), F_OK) == 0; }

  qeltest::BoardRoot root_{"qelmaint"};
  int save_status_ = 0;
};

TEST_F(MaintRequests, SaveSettingsByMessageLength) {
  // The maximum file size of 0 is the open one: it is filled from the stored file, or with 200
  // when there is no file or no size line in it. The other numbers are written as sent.
  const saveset body{0, 10, 20, 30, 1};
  const struct {
    const char* what;
    const char* stored;  // save.config before, or null
    int len;             // message length
    const char* written;  // save.config after, or null when refused
  } cases[] = {
      {"20 bytes, no file: only the open size takes the default", nullptr, 20,
       "MAX_FILE_SIZE:200MB\nRES_DEV_SIZE:10MB\nMAX_DATA_SIZE:20MB\nFRAMES_PER_SAVE:30\nSAVE_ENABLE:0\n"},
      {"20 bytes keep the stored size", "MAX_FILE_SIZE:500MB\n", 20,
       "MAX_FILE_SIZE:500MB\nRES_DEV_SIZE:10MB\nMAX_DATA_SIZE:20MB\nFRAMES_PER_SAVE:30\nSAVE_ENABLE:0\n"},
      {"a stored file without a size line", "garbage\n", 24,
       "MAX_FILE_SIZE:200MB\nRES_DEV_SIZE:10MB\nMAX_DATA_SIZE:20MB\nFRAMES_PER_SAVE:30\nSAVE_ENABLE:1\n"},
      {"28 bytes write the enable like 24", nullptr, 28,
       "MAX_FILE_SIZE:200MB\nRES_DEV_SIZE:10MB\nMAX_DATA_SIZE:20MB\nFRAMES_PER_SAVE:30\nSAVE_ENABLE:1\n"},
      {"21 bytes are refused", "MAX_FILE_SIZE:7MB\n", 21, nullptr},
  };
  for (const auto& c : cases) {
    unlink(qel_path(SAVE_CONFIG_FILE).c_str());
    if (c.stored) root_.write(SAVE_CONFIG_FILE, c.stored);
    // Header and body make 24 bytes; eight zeros are added so that one string can be cut to any
    // length in the table. At 20 bytes the message ends just before the enable, and the file then
    // gets SAVE_ENABLE:0 although the body holds 1.
    std::string m = msg_of(QEL_RQ_SETSAVESET, body) + std::string(8, '\0');
    m.resize(static_cast<size_t>(c.len));
    Outcome o = serve(m);
    // A refused message has to leave the stored text exactly as it was, so the expected content
    // falls back to it.
    EXPECT_EQ(file(SAVE_CONFIG_FILE), c.written ? c.written : c.stored) << c.what;
    EXPECT_EQ(o.save, c.written != nullptr) << c.what;
    EXPECT_FALSE(o.live) << c.what;
  }
}

TEST_F(MaintRequests, RecordingEnableChangeAppendsOneEventAndIsReported) {
  saveset on{50, 1, 2, 3, 1};
  serve(msg_of(QEL_RQ_SETSAVESET, on));
  // The second, identical request finds the enable already at 1. It must not add an event, which
  // is why just one is read back although there is room for four.
  serve(msg_of(QEL_RQ_SETSAVESET, on));
  EXPECT_EQ(save_status_, 1);
  event_entry e[4] = {};
  ASSERT_EQ(read_events(e, 4), 1);
  EXPECT_EQ(e[0].type, EVENT_RECORD_ENABLED);

  // The board root has /var/usbmedia as an ordinary directory: no medium.
  qel_mkdirs(qel_path("/var/usbmedia/channel_1"));
  Outcome o = serve(msg(QEL_RQ_GETSAVESET));
  ASSERT_EQ(o.reply.size(), 44u);
  EXPECT_EQ(static_cast<std::uint8_t>(o.reply[3]), QEL_RS_GETSAVESET);
  saveinfo si = reply_body<saveinfo>(o.reply);
  EXPECT_EQ(si.max_file_size, 50u);
  EXPECT_EQ(si.frames_per_save, 3u);
  EXPECT_EQ(si.save_enable, 1);
  EXPECT_EQ(si.total_dev_size, 0u);
  EXPECT_EQ(si.free_dev_size, 0u);

  // An older file without the enable line reads as enabled; none at all as
  // the defaults, disabled.
  root_.write(SAVE_CONFIG_FILE, "MAX_FILE_SIZE:9MB\nRES_DEV_SIZE:1MB\nMAX_DATA_SIZE:2MB\nFRAMES_PER_SAVE:4\n");
  EXPECT_EQ(reply_body<saveinfo>(serve(msg(QEL_RQ_GETSAVESET)).reply).save_enable, 1);
  unlink(qel_path(SAVE_CONFIG_FILE).c_str());
  si = reply_body<saveinfo>(serve(msg(QEL_RQ_GETSAVESET)).reply);
  EXPECT_EQ(si.max_file_size, 200u);
  // The default for the data size is the largest 32-bit unsigned value, 0xFFFFFFFF.
  EXPECT_EQ(si.max_data_size, 4294967295u);
  EXPECT_EQ(si.save_enable, 0);
}

TEST_F(MaintRequests, UserDataLengthIsBounded) {
  const struct {
    int len;
    bool stored;
    // A length over 72 is cut to 72, a negative one is refused and leaves "before" in the file,
    // and 0 is valid and empties the file. The record is 80 bytes: two 4-byte numbers and 72 of
    // data.
    int back;
  } cases[] = {{5, true, 5}, {72, true, 72}, {100, true, 72}, {-1, false, 0}, {INT_MIN, false, 0}, {0, true, 0}};
  for (const auto& c : cases) {
    root_.write(USERDATA_FILE, "before");
    userdata u{80, c.len, {}};
    for (int i = 0; i < USERDATA_MAX; i++) u.data[i] = static_cast<std::uint8_t>('A' + i % 26);
    serve(msg_of(QEL_RQ_SETUSERDATA, u));
    std::string want = c.stored ? std::string(reinterpret_cast<char*>(u.data), c.back) : "before";
    EXPECT_EQ(file(USERDATA_FILE), want) << c.len;
    Outcome o = serve(msg(QEL_RQ_GETUSERDATA));
    ASSERT_EQ(o.reply.size(), 84u);
    userdata r = reply_body<userdata>(o.reply);
    EXPECT_EQ(r.size, 80);
    EXPECT_EQ(r.len, static_cast<int>(want.size())) << c.len;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), r.len), want);
  }
  // A short message changes nothing.
  serve(msg(QEL_RQ_SETUSERDATA, "\x50\0\0\0\x03\0\0\0xyz", 11));
  // Empty is what the last case, length 0, left behind. Had the 11-byte message been served, the
  // file would hold "xyz".
  EXPECT_EQ(file(USERDATA_FILE), "");
}

// The reply's count is the number of entries that follow, while poweron repeats the file's own
// figure unchanged, even when it is negative or huge; without a file it is -1. Code that trusted
// the figure 2000000000 would compute 16000000000 bytes, more than 32 bits can hold.
TEST_F(MaintRequests, PowerOnListTakesAtMostCountEntries) {
  const struct {
    const char* what;
    const char* file;
    int entries;
    int poweron;
  } cases[] = {
      {"more boot lines than the count", "poweron=2\n1\t100\n2\t200\n3\t300\n", 2, 2},
      {"a huge count is capped by what a reply holds", "poweron=2000000000\n1\t100\n2\t200\n", 2, 2000000000},
      {"a negative count", "poweron=-5\n1\t100\n", 0, -5},
      {"no file", nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    unlink(qel_path("/mnt/apps/configFile/poweron.config").c_str());
    if (c.file) root_.write("/mnt/apps/configFile/poweron.config", c.file);
    Outcome o = serve(msg(QEL_RQ_GETPOWERONTIME));
    ASSERT_EQ(o.reply.size(), 4u + sizeof(poweronhead) + 8u * c.entries) << c.what;
    poweronhead h = reply_body<poweronhead>(o.reply);
    EXPECT_EQ(std::string(h.magic, 4), "qelh");
    EXPECT_EQ(h.count, c.entries) << c.what;
    EXPECT_EQ(h.bytes, 8 * c.entries);
    EXPECT_EQ(h.poweron, c.poweron) << c.what;
    if (c.entries) {
      poweronentry e;
      // The extra 8 bytes step over the first entry, so this is the second boot line: index 2,
      // time 200.
      memcpy(&e, o.reply.data() + 4 + sizeof h + 8, sizeof e);
      EXPECT_EQ(e.index, 2);
      EXPECT_EQ(e.time, 200);
    }
  }
  // Many lines under a huge count: never more than one reply area.
  std::string many = "poweron=5000\n";
  // Sent in full, this list would take 24 + 5000 * 8 = 40024 bytes. The count in the reply has to
  // match the entries that were really sent, or a client would read past the end.
  for (int i = 1; i <= 5000; i++) many += std::to_string(i) + "\t" + std::to_string(1000 + i) + "\n";
  root_.write("/mnt/apps/configFile/poweron.config", many);
  Outcome o = serve(msg(QEL_RQ_GETPOWERONTIME));
  EXPECT_LE(o.reply.size(), static_cast<size_t>(DIALOG_REPLY_SIZE));
  EXPECT_EQ(reply_body<poweronhead>(o.reply).count * 8 + 24, static_cast<int>(o.reply.size()));
}

TEST_F(MaintRequests, EventList) {
  Outcome o = serve(msg(QEL_RQ_GETEVENTS));
  ASSERT_EQ(o.reply.size(), 36u);
  EXPECT_EQ(reply_body<eventhead>(o.reply).count, 0);
  root_.write(EVENTS_FILE, "type:5\ttime:100\ntype:4\ttime:200\n");
  o = serve(msg(QEL_RQ_GETEVENTS));
  // The 36 bytes are the header and a 32-byte list head; two entries of 12 bytes follow. Event
  // indexes start at 0, so the second entry carries 1.
  ASSERT_EQ(o.reply.size(), 36u + 24u);
  eventhead h = reply_body<eventhead>(o.reply);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(h.bytes, 24);
  event_entry e;
  memcpy(&e, o.reply.data() + 36 + 12, sizeof e);
  EXPECT_EQ(e.index, 1);
  EXPECT_EQ(e.type, 4);
  EXPECT_EQ(e.time, 200);
}

TEST_F(MaintRequests, CaptureWindowRegistersAndSavedWindows) {
  // DM365 board (type 3); the register device writes the words of /dev/mem.
  root_.write("/proc/qelvanta/version", "Version:2.6;Boardtype:3\n");
  // Reads one register word straight from the file behind /dev/mem. A missing file or a read past
  // its end counts as 0, so the values tried below are non-zero to stand out from a register that
  // was not written.
  auto reg = [&](std::uint32_t addr) {
    std::uint32_t v = 0;
    int fd = open(qel_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (pread(fd, &v, 4, addr) != 4) v = 0;
      close(fd);
    }
    return v;
  };
  videodim d{36, 1024, 768, 10, 20, 0, 0, -1, -1, 0, 0};
  serve(msg_of(QEL_RQ_SETVIDEODIM, d));
  EXPECT_EQ(reg(0x01C70418), 10u);
  EXPECT_EQ(reg(0x01C70410), 20u);
  videodim got = reply_body<videodim>(serve(msg(QEL_RQ_GETVIDEODIM)).reply);
  EXPECT_EQ(got.size, 36);
  EXPECT_EQ(got.x, 10);
  EXPECT_EQ(got.y, 20);
  EXPECT_EQ(got.width, 0);

  // Width 0: only the named register, and only inside the front end's block.
  const struct {
    std::int32_t addr, value;
    // 0x01C71FFC is the last word accepted and 0x01C72000 the first one refused above the block.
    // An address off a word boundary is refused too, and so is the value -1.
    bool written;
  } regs[] = {{0x01C70100, 0x55, true}, {0x01C71FFC, 0x66, true}, {0x01C72000, 0x77, false},
              {0x01C00000, 0x88, false}, {0x01C70102, 0x99, false}, {0x01C70104, -1, false}};
  for (const auto& r : regs) {
    videodim w{36, 0, 0, 30, 40, 0, 0, r.addr, r.value, 0, 0};
    serve(msg_of(QEL_RQ_SETVIDEODIM, w));
    // The mask turns 0x01C70102 into 0x01C70100, which still holds 0x55 from the first case. The
    // comparison thus also shows that the refused 0x99 did not land in the neighbouring word.
    EXPECT_EQ(reg(static_cast<std::uint32_t>(r.addr) & ~3u) == static_cast<std::uint32_t>(r.value), r.written)
        << std::hex << r.addr;
  }
  EXPECT_EQ(reg(0x01C70418), 10u);  // width 0 moved no window register

  capture_ini ini{};
  std::string s = file(CAPTUREDIM_FILE);
  ASSERT_EQ(s.size(), sizeof ini);
  memcpy(&ini, s.data(), sizeof ini);
  EXPECT_EQ(ini.entry[0].width, 1024);
  EXPECT_EQ(ini.entry[0].x, 10);
  // The same size again replaces its entry; 32 sizes fill the file, a 33rd
  // is not recorded.
  d.x = 11;
  serve(msg_of(QEL_RQ_SETVIDEODIM, d));
  // Entry 0 belongs to the 1024-wide window, so widths 101 to 131 take entries 1 to 31. The last
  // pass, width 132, is the 33rd size and finds the file full.
  for (int i = 1; i < 33; i++) {
    videodim o{36, static_cast<std::int16_t>(100 + i), 100, 1, 1, 0, 0, -1, -1, 0, 0};
    serve(msg_of(QEL_RQ_SETVIDEODIM, o));
  }
  s = file(CAPTUREDIM_FILE);
  memcpy(&ini, s.data(), sizeof ini);
  EXPECT_EQ(ini.entry[0].x, 11);
  EXPECT_EQ(ini.entry[31].width, 131);
  for (const auto& e : ini.entry) EXPECT_NE(e.width, 132);
}

TEST_F(MaintRequests, BoardTimeMovesTheBoardClockOnly) {
  // Month 12 is January of the next year, for both clocks.
  boardtime t{130, 12, 5, 0, 0, 12, 0, 0, 0, 0};
  Outcome o = serve(msg_of(QEL_RQ_SETBOARDTIME, t));
  EXPECT_TRUE(o.reply.empty());
  EXPECT_FALSE(o.save);
  boardtime now = reply_body<boardtime>(serve(msg(QEL_RQ_GETBOARDTIME)).reply);
  EXPECT_EQ(now.year, 131);
  EXPECT_EQ(now.month, 0);
  EXPECT_EQ(now.mday, 5);
  EXPECT_EQ(now.reserved, 0);
  // Both clocks of the board are offsets from the host's clock, which is
  // left alone.
  struct tm jan{};
  // Years count from 1900, so year 130 with month 12 has to come out as January 2031, year 131 and
  // month 0.
  jan.tm_year = 131, jan.tm_mon = 0, jan.tm_mday = 5, jan.tm_hour = 12;
  const double want = static_cast<double>(timegm(&jan) - time(nullptr));
  std::string rtc = file("/sim/rtc");
  // The file holds seconds of offset, not a time of day. A tolerance of one day keeps the check
  // free of the seconds that pass while the test runs.
  EXPECT_NEAR(static_cast<double>(atoll(rtc.c_str())), want, 86400.0);
  EXPECT_NEAR(static_cast<double>(atoll(file("/sim/clock").c_str())), want, 86400.0);

  // A time that cannot be converted leaves both clocks alone.
  std::string clock_before = file("/sim/clock");
  boardtime bad{INT_MAX, INT_MAX, INT_MAX, 0, 0, INT_MAX, 0, 0, 0, 0};
  // The months carry into a year that is already INT_MAX, so no valid time results.
  serve(msg_of(QEL_RQ_SETBOARDTIME, bad));
  EXPECT_EQ(file("/sim/clock"), clock_before);
  EXPECT_EQ(file("/sim/rtc"), rtc);
  // A short message too.
  serve(msg(QEL_RQ_SETBOARDTIME, &t, 39));
  EXPECT_EQ(file("/sim/clock"), clock_before);
}

TEST_F(MaintRequests, SerialSettingsRoundTrip) {
  scfg c{2, 115200, {}};
  // This is the last byte of the 32-byte record. It comes back only if the record is stored and
  // returned whole, reserved part included.
  c.reserved[23] = 0x7E;
  Outcome o = serve(msg(QEL_RQ_SETSERIAL, &c, sizeof c - 1));
  EXPECT_EQ(o.serial_flg, 0);
  EXPECT_FALSE(exists(SERIAL_CFG_FILE));
  o = serve(msg_of(QEL_RQ_SETSERIAL, c));
  EXPECT_EQ(o.serial_flg, 1);
  EXPECT_FALSE(o.save);
  o = serve(msg(QEL_RQ_GETSERIAL));
  ASSERT_EQ(o.reply.size(), 36u);
  EXPECT_EQ(o.reply.substr(4), std::string(reinterpret_cast<char*>(&c), sizeof c));
}

TEST_F(MaintRequests, OverlayStoredAndTheEncoderToldThroughItsFifoOnly) {
  const std::string fifo = qel_path("/dev/shm/fifo_m2s_capture");
  OSD_Config osd{};
  osd.region[0].enable = 1;
  osd.region[0].text[0] = 'Q';
  std::string body(reinterpret_cast<char*>(&osd), sizeof osd);
  const struct {
    const char* what;
    int kind;  // 0 a FIFO with a reader, 1 a link to such a FIFO, 2 a plain file
    bool told;
  } cases[] = {{"the encoder's FIFO", 0, true}, {"a link in its place", 1, false}, {"a plain file", 2, false}};
  for (const auto& c : cases) {
    // Both names are cleared first, as mkfifo and symlink fail on a name that exists.
    unlink(fifo.c_str());
    std::string real = qel_path("/dev/shm/other_fifo");
    unlink(real.c_str());
    if (c.kind == 2) root_.write("/dev/shm/fifo_m2s_capture", "");
    else ASSERT_EQ(mkfifo(c.kind == 0 ? fifo.c_str() : real.c_str(), 0666), 0);
    if (c.kind == 1) { ASSERT_EQ(symlink(real.c_str(), fifo.c_str()), 0); }
    // The reader is opened before the request, since a FIFO without a reader refuses a
    // non-blocking writer. O_NONBLOCK lets this open return at once and lets the read below come
    // back empty when nothing was sent.
    int rd = open(c.kind == 1 ? real.c_str() : fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    // A different character for each kind makes the stored file differ from the case before, so an
    // overlay that was not stored again would show.
    osd.region[0].text[1] = static_cast<std::uint16_t>('0' + c.kind);
    serve(msg_of(QEL_RQ_SETOSD, osd));
    EXPECT_EQ(file(OSD_CONFIG_FILE), std::string(reinterpret_cast<char*>(&osd), sizeof osd)) << c.what;
    char buf[64];
    ssize_t n = read(rd, buf, sizeof buf);
    close(rd);
    EXPECT_EQ(n == 8 && memcmp(buf, "qelh\0\1\0\0", 8) == 0, c.told) << c.what;
    if (c.kind == 2) { EXPECT_EQ(file("/dev/shm/fifo_m2s_capture"), "") << c.what; }
  }
  Outcome o = serve(msg(QEL_RQ_GETOSD));
  ASSERT_EQ(o.reply.size(), 372u);
  EXPECT_EQ(o.reply.substr(4), file(OSD_CONFIG_FILE));
  // A short request leaves the stored overlay alone.
  serve(msg(QEL_RQ_SETOSD, body.data(), 367));
  EXPECT_EQ(file(OSD_CONFIG_FILE), o.reply.substr(4));
}

TEST_F(MaintRequests, StatusRepliesAndTheirSizes) {
  // These records are shared globals, so they are filled under the lock that guards them.
  pthread_mutex_lock(&record_lock);
  devstatus.size = 80;
  devstatus.poweron = 7;
  slavestatus.size = 388;
  const char url[] = "rtsp://10.0.0.2:8554/webcam";
  memcpy(slavestatus.fullurl.url, url, sizeof url);
  pthread_mutex_unlock(&record_lock);
  const struct {
    std::uint8_t rq;
    size_t len;
  } replies[] = {{QEL_RQ_GETDEVSTATUS, 84},   {QEL_RQ_GETSLAVESTATUS, 392}, {QEL_RQ_GETSTATUS, 204},
                 {QEL_RQ_GETUPTIME, 4088},    {QEL_RQ_GETRECORDTIME, 8044}, {QEL_RQ_GETBOARDTIME, 44},
                 {QEL_RQ_GETVIDEODIM, 40},    {QEL_RQ_GETOSD, 372},         {QEL_RQ_GETSERIAL, 36}};
  // The lengths include the four header bytes, so the 200-byte status record gives 204. The reply
  // code is derived from the request code by qel_reply_code.
  for (const auto& r : replies) {
    Outcome o = serve(msg(r.rq));
    ASSERT_EQ(o.reply.size(), r.len) << std::hex << int(r.rq);
    EXPECT_EQ(o.reply.substr(0, 3), "qel");
    EXPECT_EQ(static_cast<std::uint8_t>(o.reply[3]), qel_reply_code(r.rq));
  }
  EXPECT_EQ(reply_body<struct devstatus>(serve(msg(QEL_RQ_GETDEVSTATUS)).reply).poweron, 7);
  struct slavestatus ss = reply_body<struct slavestatus>(serve(msg(QEL_RQ_GETSLAVESTATUS)).reply);
  EXPECT_STREQ(ss.fullurl.url, url);
  EXPECT_EQ(reply_body<struct qelstatus>(serve(msg(QEL_RQ_GETSTATUS)).reply).size, 200u);
  recordtime rt = reply_body<recordtime>(serve(msg(QEL_RQ_GETRECORDTIME)).reply);
  EXPECT_EQ(rt.size, 8040);
  EXPECT_EQ(rt.count, 1);
  // Nothing was recorded, yet the list has one entry: a span of one hour in 1970, year 70 counted
  // from 1900.
  EXPECT_EQ(rt.end[0].hour, rt.start[0].hour + 1);
  EXPECT_EQ(rt.end[0].minute, rt.start[0].minute);
  EXPECT_EQ(rt.start[0].year, 70);
}

TEST_F(MaintRequests, InterfaceStatusFromTheGpioLines) {
  root_.write("/proc/qelvanta/version", "Version:2.6;Boardtype:3\n");
  // One byte a pin: link (48) low means up; input (34) and output (26) detect.
  std::string gpio(128, '\0');
  // The link pin works the other way round from the detect pins: 0 means up, while a 1 on pin 34
  // means an input is there.
  gpio[48] = 0, gpio[34] = 1, gpio[26] = 0;
  root_.write("/sim/gpio", gpio);
  Outcome o = serve(msg(QEL_RQ_GETIFSTATUS));
  ASSERT_EQ(o.reply.size(), 72u);
  ifstatus s = reply_body<ifstatus>(o.reply);
  EXPECT_EQ(s.size, 68u);
  EXPECT_EQ(s.ethernet, 1u);
  EXPECT_EQ(s.inputmode, 0u);
  EXPECT_EQ(s.vga_in, 1u);
  EXPECT_EQ(s.vga_out, 0u);
  EXPECT_EQ(s.dvi_in, 0u);
  gpio[48] = 1;
  root_.write("/sim/gpio", gpio);
  EXPECT_EQ(reply_body<ifstatus>(serve(msg(QEL_RQ_GETIFSTATUS)).reply).ethernet, 0u);
}

TEST_F(MaintRequests, RebootAndFactoryResetGoThroughTheBoardActions) {
  root_.write("/mnt/apps/configFile/qelcfgEnc.system2", "x");
  // The plain restart is served first and must keep this file; the factory reset then removes the
  // whole of /mnt/apps. Both commands are looked up as text in the action log.
  serve(msg(QEL_RQ_RESTARTCMD));
  EXPECT_TRUE(exists("/mnt/apps/configFile/qelcfgEnc.system2"));
  serve(msg(QEL_RQ_SETDEFAULT));
  EXPECT_FALSE(exists("/mnt/apps"));
  std::string log = file("/sim/actions.log");
  EXPECT_NE(log.find("/sbin/reboot -f"), std::string::npos);
  EXPECT_NE(log.find("rm /mnt/* -rf; reboot -f"), std::string::npos);
}

TEST(MaintHelpers, SaveConfigText) {
  const struct {
    const char* text;
    int lines;
    std::uint32_t max_file;
    int enable;
  } cases[] = {
      {"MAX_FILE_SIZE:5MB\nRES_DEV_SIZE:1MB\nMAX_DATA_SIZE:2MB\nFRAMES_PER_SAVE:3\nSAVE_ENABLE:0\n", 5, 5, 0},
      {"MAX_FILE_SIZE:5MB\nRES_DEV_SIZE:1MB\nMAX_DATA_SIZE:2MB\nFRAMES_PER_SAVE:3\n", 4, 5, 1},
      {"MAX_FILE_SIZE:5MB", 1, 5, 1},
      {"", -1, 0, 1},
      {"SAVE_ENABLE:0\n", -1, 0, 1},
  };
  for (const auto& c : cases) {
    // Left without initial values on purpose of the check: the parser has to set the size and the
    // enable itself, even when it returns -1.
    saveset s;
    EXPECT_EQ(saveconfig_parse(c.text, &s), c.lines) << c.text;
    EXPECT_EQ(s.max_file_size, c.max_file) << c.text;
    EXPECT_EQ(s.save_enable, c.enable) << c.text;
  }
}

}  // namespace
