// The monitor thread's passes on an injected clock: heartbeat pulses as the
// simulated GPIO log shows them, the 10-s pauses, CPU and memory load from
// injected /proc files, and the encoder's reports read from the real FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/qel_path.h"
#include "master/lifecycle.h"
#include "master/monitor.h"
#include "support/temp_dir.h"

namespace {

// Runs the monitor's passes in a temporary board root with clock, sleep and /proc paths replaced.
// This variable is the time: fake_sleep moves it forward, so long pauses cost nothing and the gaps
// between pulses come out exact. Board prepares the root and resets the process-wide status
// variables, so it must exist before monitor_open; passes follow, then monitor_close. The CPU
// parser and the record reader are also called directly, without a monitor, while the FIFO tests
// go through the file system.
std::int64_t g_fake_ms = 0;
std::int64_t fake_now() { return g_fake_ms; }
void fake_sleep(int ms) { g_fake_ms += ms; }

// Total ticks are user plus idle, as the other counters are 0: cpu_line(100, 900) means 100 of
// 1000 used. The cpu0 line has other numbers, which would show if it were counted.
std::string cpu_line(unsigned user, unsigned idle) { return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4\n"; }

// Times (on the fake clock) of the heartbeat pulses in gpio.log.
struct Board {
  // Declared first because stat and meminfo below are built from it, and members are initialised
  // in order of declaration.
  qeltest::BoardRoot root{"qelmon"};
  MonitorOps ops{fake_now, fake_sleep, nullptr, nullptr};
  std::string stat = root.p("/sim/stat"), meminfo = root.p("/sim/meminfo");
  Board() {
    qel_mkdirs(qel_path("/dev/shm"));
    // ops holds plain pointers into these strings, so they must stay unchanged, and the Board
    // alive, while a monitor uses them.
    ops.stat_path = stat.c_str();
    ops.meminfo_path = meminfo.c_str();
    root.write("/sim/stat", cpu_line(100, 900));
    // Used memory is expected to be total less MemFree, 750000; a calculation from MemAvailable
    // would give 999999 and be noticed.
    root.write("/sim/meminfo", "MemTotal:        1000000 kB\nMemFree:          250000 kB\nMemAvailable: 1 kB\n");
    g_fake_ms = 0;
    devstatus_init(&devstatus);
    slavestatus_init(&slavestatus);
    child_status = 1;
    restart_times = 0;
  }
  // "<pin> <value>" of every line set, in order.
  std::vector<std::string> gpio_sets() const {
    // A log line has three fields, time, pin and value; the time is read and dropped.
    std::istringstream in(root.read("/sim/gpio.log"));
    std::vector<std::string> out;
    std::string ms, pin, v;
    while (in >> ms >> pin >> v) out.push_back(pin + " " + v);
    return out;
  }
};

int count(const std::vector<std::string>& v, const std::string& s) {
  int n = 0;
  for (const auto& x : v) n += x == s;
  return n;
}

TEST(MonitorHeartbeat, LinesOfEachBoard) {
  const struct {
    int boardtype;
    const char *status, *beat;
  } cases[] = {{3, "40 1", "32"}, {1, "40 1", "32"}, {11, "2 1", "116"}, {20, "2 1", "116"}};
  for (const auto& c : cases) {
    Board b;
    Monitor m;
    monitor_open(&m, c.boardtype, &b.ops);
    for (int i = 0; i < 3; i++) monitor_pass(&m);
    monitor_close(&m);
    std::vector<std::string> sets = b.gpio_sets();
    ASSERT_FALSE(sets.empty()) << c.boardtype;
    EXPECT_EQ(sets[0], c.status) << c.boardtype;
    EXPECT_EQ(count(sets, std::string(c.beat) + " 1"), 4) << c.boardtype;  // start and three passes
    EXPECT_EQ(count(sets, std::string(c.beat) + " 0"), 4) << c.boardtype;
    // Three passes of 1000 ms each; the pulse given on opening takes no time on the clock.
    EXPECT_EQ(g_fake_ms, 3000);
  }
}

// Fake-clock times of the pulses while the encoder is down and/or failing.
std::vector<std::int64_t> pulse_times(int child, int restarts, std::int64_t until_ms) {
  Board b;
  // These have to follow the Board, whose constructor sets them to 1 and 0.
  child_status = child;
  restart_times = restarts;
  Monitor m;
  monitor_open(&m, 3, &b.ops);
  std::vector<std::int64_t> times;
  while (g_fake_ms < until_ms) {
    // Taken before the pass, so a pause inside the pass shows in the gap to the next entry.
    times.push_back(g_fake_ms);
    monitor_pass(&m);
  }
  monitor_close(&m);
  // The one pulse more than there are passes is the one from monitor_open.
  EXPECT_EQ(count(b.gpio_sets(), "32 1"), static_cast<int>(times.size()) + 1);
  child_status = 1;
  restart_times = 0;
  return times;
}

TEST(MonitorHeartbeat, PausesWhileTheEncoderIsDownOrFailing) {
  const struct {
    const char* what;
    int child, restarts;
    // A pass takes 1000 ms, and each condition that holds adds 10000: down and failing together
    // give 1000 + 10000 + 10000 = 21000. Failing begins at 10 restarts; 9 still run at the normal
    // pace.
    std::int64_t gap;  // between pulses once the pause holds
  } cases[] = {{"running", 1, 0, 1000}, {"down", 0, 0, 11000}, {"failing", 1, 10, 11000},
               {"nine failures", 1, 9, 1000}, {"down and failing", 0, 10, 21000}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> t = pulse_times(c.child, c.restarts, 80000);
    ASSERT_GE(t.size(), 4u) << c.what;
    // Only the last three gaps are compared, because an encoder that is down still gets a pulse a
    // second at first. In that row the pulses end at 43000, 54000, 65000 and 76000.
    for (size_t i = t.size() - 3; i < t.size(); i++) EXPECT_EQ(t[i] - t[i - 1], c.gap) << c.what;
  }
  // Down: one pulse a second for the first ten seconds.
  std::vector<std::int64_t> t = pulse_times(0, 0, 30000);
  // The pass that begins at 10000 is the first to pause, so the next one begins at 21000.
  EXPECT_EQ(std::vector<std::int64_t>(t.begin(), t.begin() + 12),
            (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 21000}));
}

TEST(MonitorLoad, CpuCounters) {
  // Used is the sum of the first ten counters less the fourth, idle: 1 to 10 add up to 55, and 55
  // - 4 = 51. Counters missing after the fourth count as 0, but fewer than four are an error.
  const struct {
    const char* what;
    const char* text;
    int result;
    std::uint32_t total, used;
  } cases[] = {
      {"ten counters", "cpu  1 2 3 4 5 6 7 8 9 10\n", 0, 55, 51},
      {"eleven: the tenth is the last", "cpu  1 2 3 4 5 6 7 8 9 10 11\n", 0, 55, 51},
      {"seven counters", "cpu  10 0 10 80 0 0 0\n", 0, 100, 20},
      {"four counters", "cpu 10 0 10 80\n", 0, 100, 20},
      {"three counters", "cpu 10 0 10\n", -1, 0, 0},
      {"no cpu line", "intr 1 2 3\n", -1, 0, 0},
      {"a cpu0 line only", "cpu0 1 2 3 4\n", -1, 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t total = 0, used = 0;
    EXPECT_EQ(monitor_cpu_parse(c.text, &total, &used), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(total, c.total) << c.what;
      EXPECT_EQ(used, c.used) << c.what;
    }
  }
  // Load over each interval, in sequence.
  const struct {
    const char* what;
    std::uint32_t total, used, load;
  } steps[] = {
      {"since boot", 1000, 250, 250},     {"busy interval", 2000, 1000, 750}, {"idle interval", 3000, 1000, 0},
      {"no time passed", 3000, 1000, 0},  {"half busy", 4000, 1500, 500},     {"no time, counters kept", 4000, 1500, 500},
      {"across the 32-bit wrap", 4000u + 0xFFFFFF00u, 1500u + 0xFFFFFF00u, 1000},
  };
  struct devstatus ds;
  devstatus_init(&ds);
  for (const auto& s : steps) {
    monitor_cpu_update(&ds, s.total, s.used);
    EXPECT_EQ(ds.cpu_load, s.load) << s.what;
    EXPECT_EQ(ds.cpu_total, s.total) << s.what;
    EXPECT_EQ(ds.cpu_used, s.used) << s.what;
  }
}

TEST(MonitorLoad, PassesReadTheInjectedProcFiles) {
  Board b;
  Monitor m;
  monitor_open(&m, 3, &b.ops);
  monitor_pass(&m);
  EXPECT_EQ(devstatus.cpu_load, 100u);  // 100 of 1000 ticks since boot
  EXPECT_EQ(devstatus.mem_total, 1000000u);
  EXPECT_EQ(devstatus.mem_used, 750000u);
  EXPECT_EQ(devstatus.mem_load, 750u);
  b.root.write("/sim/stat", cpu_line(400, 1600));  // 300 of the next 1000 ticks used
  monitor_pass(&m);
  EXPECT_EQ(devstatus.cpu_load, 300u);
  // Used stays at 400 while the total goes from 2000 to 3000, so the load is 0.
  b.root.write("/sim/stat", cpu_line(400, 2600));
  monitor_pass(&m);
  EXPECT_EQ(devstatus.cpu_load, 0u);
  // Missing files keep what was there.
  unlink(b.stat.c_str());
  unlink(b.meminfo.c_str());
  monitor_pass(&m);
  EXPECT_EQ(devstatus.cpu_total, 3000u);
  EXPECT_EQ(devstatus.mem_load, 750u);
  monitor_close(&m);
}

// Builds a record with the tag at byte 0, the length at 4 and text from 12. Text is cut to len -
// 13 characters, so a closing zero remains; len must be at least 8 for the header to fit.
std::string record(std::uint32_t tag, std::uint32_t len, const char* text = "") {
  std::string r(len, '\0');
  memcpy(&r[0], &tag, 4);
  memcpy(&r[4], &len, 4);
  if (len > 12) memcpy(&r[12], text, std::min<size_t>(strlen(text), len - 13));
  return r;
}

std::string url_record(const char* url) {
  SlaveInfo_FullUrl u = slaveinfo_fullurl_make(url);
  return std::string(reinterpret_cast<char*>(&u), sizeof u);
}

TEST(SlaveInfoReader, RecordsAcrossReads) {
  std::string count_rec = record(SLAVEINFO_RECORDINFO, 48);
  std::int32_t files = 17;
  memcpy(&count_rec[8], &files, 4);
  slavereport rep{20, 111, 222, -5, 4000, 30, 60};
  std::string report(reinterpret_cast<char*>(&rep), sizeof rep);
  std::string url = url_record("rtsp://10.77.0.5:8554/webcam");
  // Each string in reads stands for one read, so a record may arrive in pieces or share a read
  // with another. A bad record must not cost the good one after it: the URL is still taken after a
  // URL tag with the wrong length or after eight bytes of garbage.
  const struct {
    const char* what;
    std::vector<std::string> reads;
    bool url_kept, capture_kept;
    std::int32_t files;
    bool report_taken;
  } cases[] = {
      {"one URL record", {url}, true, false, 0, false},
      {"two records in one read", {url + record(SLAVEINFO_TAG_BASE + 2, 20, "abcdef")}, true, true, 0, false},
      {"a record cut by the end of a read", {url.substr(0, 50), url.substr(50)}, true, false, 0, false},
      {"cut inside its header", {url.substr(0, 5), url.substr(5, 100), url.substr(105)}, true, false, 0, false},
      {"the older report, cut", {report.substr(0, 12), report.substr(12)}, false, false, 0, true},
      {"the record count", {count_rec}, false, false, 17, false},
      {"URL tag with length 100, then a record", {record(SLAVEINFO_FULLURL, 100) + url}, true, false, 0, false},
      {"garbage, then a record", {std::string("xyzw1234"), url}, true, false, 0, false},
      {"unknown tag", {record(SLAVEINFO_TAG_BASE + 9, 32)}, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SlaveInfoReader r{};
    struct slavestatus ss;
    slavestatus_init(&ss);
    struct devstatus ds;
    devstatus_init(&ds);
    std::int32_t fc = 0;
    for (const std::string& piece : c.reads) {
      size_t room;
      // Asked for anew before each piece, because bytes left from the last one change where the
      // next goes and how much fits.
      std::uint8_t* at = slaveinfo_space(&r, &room);
      ASSERT_LE(piece.size(), room);
      memcpy(at, piece.data(), piece.size());
      slaveinfo_take(&r, piece.size(), &ss, &ds, &fc);
    }
    // The status is checked as raw bytes to pin its layout: the URL record lies whole at 248, so
    // its length is at 252 and its text at 248 + 12 = 260.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&ss);
    if (c.url_kept) {
      EXPECT_EQ(memcmp(b + 248, url.data(), url.size()), 0) << c.what;
      EXPECT_STREQ(reinterpret_cast<const char*>(b + 260), "rtsp://10.77.0.5:8554/webcam") << c.what;
    } else {
      // A stored record would have its length here; the fill value shows that the slot was not
      // touched.
      EXPECT_EQ(b[252], SLAVESTATUS_FILL) << c.what;
    }
    // 0x62 is the letter b from the text "abcdef", which only the row with two records carries.
    EXPECT_EQ(b[76] == 0x62, c.capture_kept) << c.what;  // the slot of tag base + 2
    EXPECT_EQ(fc, c.files) << c.what;
    if (c.report_taken) {
      EXPECT_EQ(ds.report_a, 111);
      EXPECT_EQ(ds.report_b, 222);
      EXPECT_EQ(ds.report_c, -5);
      EXPECT_EQ(ds.kbps, 4000);
      EXPECT_EQ(ds.framerate, 30);
      EXPECT_EQ(ds.iinterval, 60);
    } else {
      EXPECT_EQ(ds.kbps, 0) << c.what;
    }
    // What stays pending is less than one URL record, so unusable input does not pile up in the
    // buffer.
    EXPECT_LT(r.len, sizeof(SlaveInfo_FullUrl)) << c.what;
  }
}

TEST(MonitorFifo, ReportsFromAFifoWriterMoreThanOneReadHolds) {
  Board b;
  std::string fifo = qel_path("/dev/shm/info2master");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Monitor m;
  monitor_open(&m, 3, &b.ops);
  ASSERT_GE(m.fifo_fd, 0);
  // A non-blocking open for writing fails when a FIFO has no reader, so the monitor must have
  // opened its end first.
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // Six URL records, one write each as the encoder writes them: 840 bytes,
  // more than one read takes.
  for (int i = 0; i < 6; i++) {
    std::string r = url_record(("rtsp://10.77.0.5:8554/webcam" + std::to_string(i)).c_str());
    ASSERT_EQ(write(w, r.data(), r.size()), static_cast<ssize_t>(r.size()));
  }
  monitor_pass(&m);
  struct slavestatus copy;
  monitor_copy_slavestatus(&copy);
  // Each record is 140 bytes, and the first pass completes five of them, 700 bytes; the last whole
  // one wins. The sixth is completed by the next pass.
  EXPECT_STREQ(copy.fullurl.url, "rtsp://10.77.0.5:8554/webcam4");
  monitor_pass(&m);
  monitor_copy_slavestatus(&copy);
  EXPECT_STREQ(copy.fullurl.url, "rtsp://10.77.0.5:8554/webcam5");
  EXPECT_EQ(copy.fullurl.length, 140u);
  // Nothing is left over once the sixth record is complete.
  EXPECT_EQ(m.reader.len, 0u);
  // The writer goes: the monitor's read finds no data, not the end.
  close(w);
  monitor_pass(&m);
  monitor_copy_slavestatus(&copy);
  EXPECT_STREQ(copy.fullurl.url, "rtsp://10.77.0.5:8554/webcam5");
  monitor_close(&m);
}

TEST(MonitorFifo, OnlyAFifoIsOpened) {
  const struct {
    const char* kind;
    bool link;
  } cases[] = {{"a link to a FIFO", true}, {"a regular file", false}};
  for (const auto& c : cases) {
    const char* kind = c.kind;
    Board b;
    std::string fifo = qel_path("/dev/shm/info2master");
    if (c.link) {
      std::string real = qel_path("/dev/shm/elsewhere");
      ASSERT_EQ(mkfifo(real.c_str(), 0644), 0);
      // The link leads to a real FIFO and is still refused, so the path itself has to be one.
      ASSERT_EQ(symlink(real.c_str(), fifo.c_str()), 0);
    } else {
      // The file holds a valid record, so a monitor that read it would change the URL checked
      // below.
      b.root.write("/dev/shm/info2master", url_record("rtsp://x/webcam"));
    }
    Monitor m;
    monitor_open(&m, 3, &b.ops);
    EXPECT_EQ(m.fifo_fd, -1) << kind;
    // A pass has to work without a FIFO too; it leaves the URL at its fill value.
    monitor_pass(&m);
    EXPECT_EQ(slavestatus.fullurl.url[0], static_cast<char>(SLAVESTATUS_FILL)) << kind;
    monitor_close(&m);
  }
}

}  // namespace
