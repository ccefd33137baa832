// The device state and its supervisor client against a scripted supervisor
// on a loopback port: record fields to identity, sizes, audio and URIs; the
// client's result codes for short, foreign and missing answers; the caches.
#include "onvif/qeldevconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "common/slave_info.h"
#include "common/unique_fd.h"
#include "support/free_port.h"
#include "support/joined_thread.h"

namespace {

// Answers every connection with the reply scripted for the request's code
// (the whole reply, header included); counts the requests.
class ScriptedMaster {
 public:
  // Listens before the thread starts and before devconfig_port is pointed at the chosen port, so a
  // client that connects at once is queued rather than refused.
  ScriptedMaster() {
    // Port 0: the kernel's choice, bound at once, so nothing can take it first.
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
    listen(fd_.get(), 8);
    thread_ = std::make_unique<qeltest::JoinedThread>([this] { serve(); });
    devconfig_port = port_;
  }
  // The thread may be waiting in accept(), so stop_ is set first and shutdown() then makes that
  // call fail, which ends serve(). The thread must be gone before the socket is destroyed with the
  // members.
  ~ScriptedMaster() {
    stop_ = true;
    shutdown(fd_.get(), SHUT_RDWR);
    thread_.reset();
    devconfig_port = 4010;
  }
  // The replies are copied under the lock before each send: the test sets
  // the next one while the server may still be sending the last.
  void set_status(std::string r) {
    std::lock_guard<std::mutex> lk(mu_);
    status_reply_ = std::move(r);
  }
  void set_slave(std::string r) {
    std::lock_guard<std::mutex> lk(mu_);
    slave_reply_ = std::move(r);
  }
  std::atomic<int> status_requests{0}, slave_requests{0};

 private:
  // Takes one connection at a time and one request from each. Byte 3 of the request chooses the
  // reply, 0xE5 for status and 0xC7 for slave. The connection closes at the end of each round, so
  // an empty reply reaches the client as a close without an answer.
  void serve() {
    while (!stop_) {
      UniqueFd c(accept(fd_.get(), nullptr, nullptr));
      if (!c) return;
      unsigned char req[16];
      ssize_t n = recv(c.get(), req, sizeof req, 0);
      if (n < 4) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (req[3] == 0xE5) reply = status_reply_;
        if (req[3] == 0xC7) reply = slave_reply_;
      }
      // Counted after the copy: a test that sees the count sees its reply used.
      if (req[3] == 0xE5) status_requests++;
      if (req[3] == 0xC7) slave_requests++;
      if (!reply.empty()) send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  std::mutex mu_;
  std::string status_reply_, slave_reply_;
  uint16_t port_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<qeltest::JoinedThread> thread_;
};

// The member types matter: put() writes as many bytes as the type has. in_w at 126 and in_h at 128
// are two bytes apart, so a wider in_w would run into its neighbour.
struct StatusFields {
  int32_t boardtype = 3, serial = 0;
  int16_t sendtype = 5, in_w = 1024, in_h = 768, itf = 128;
  int32_t enc_w = 1024, enc_h = 768;
  int16_t kbps = 128;
  int32_t hz = 44100, mode = 0;
};

template <typename T>
void put(std::string& s, size_t off, T v) {
  memcpy(&s[off], &v, sizeof v);
}

// Returns 204 bytes: a 4-byte head and a 200-byte record whose first word is its own size. The
// offsets count from the start of the record, so boardtype at 68 is byte 72 of the reply.
std::string status_reply(const StatusFields& f, const char* head = "qel\xE6") {
  std::string s(head, 4);
  std::string rec(200, '\0');
  put<uint32_t>(rec, 0, 200);
  put(rec, 68, f.boardtype);
  put(rec, 84, f.serial);
  put(rec, 102, f.sendtype);
  put(rec, 126, f.in_w);
  put(rec, 128, f.in_h);
  put(rec, 130, f.itf);
  put(rec, 152, f.enc_w);
  put(rec, 156, f.enc_h);
  put(rec, 170, f.kbps);
  put(rec, 172, f.hz);
  put(rec, 176, f.mode);
  return s + rec;
}

// Sends the struct's bytes as they lie in memory after a 4-byte head. The length is overwritten
// after the URL is made, so that a test can pair a wrong one, such as 132, with a good URL.
std::string slave_reply(const std::string& url, uint32_t length = 140) {
  slavestatus ss;
  slavestatus_init(&ss);
  ss.fullurl = slaveinfo_fullurl_make(url.c_str());
  ss.fullurl.length = length;
  return std::string("qel\xC8", 4) + std::string(reinterpret_cast<const char*>(&ss), sizeof ss);
}

// Time moves only when a test adds to it, so cache expiry needs no waiting. It isn't set back
// between tests; devstate_reset() in SetUp gives each test its fresh start.
int64_t fake_now = 100000;
int64_t fake_clock() { return fake_now; }

class DevState : public ::testing::Test {
 protected:
  void SetUp() override {
    devstate_reset();
    devconfig_now_ms = fake_clock;
  }
  void TearDown() override { devstate_reset(); }
  ScriptedMaster master;
};

TEST_F(DevState, IdentityFromBoardTypeAndSerial) {
  // Board types 1 and 5 share a name and 20 falls to the general HD-ENC. The serial is padded to
  // eight digits, 42 giving ENC00000042, while serial 0 gives the fixed TB41793.
  struct Case {
    int32_t board, serial;
    const char *hw, *sn;
  } cases[] = {{7, 42, "SDI-T440", "ENC00000042"}, {1, 0, "HDMI-T420", "TB41793"}, {5, 7, "HDMI-T420", "ENC00000007"},
               {3, 1, "VGA-T410", "ENC00000001"},  {9, 1, "DVI-T450", "ENC00000001"}, {20, 1, "HD-ENC", "ENC00000001"}};
  for (const auto& c : cases) {
    devstate_reset();
    StatusFields f;
    f.boardtype = c.board;
    f.serial = c.serial;
    master.set_status(status_reply(f));
    EXPECT_EQ(soap_refresh_device(), 0);
    EXPECT_STREQ(HardwareId, c.hw) << c.board;
    EXPECT_STREQ(SerialNumber, c.sn) << c.board;
  }
}

TEST_F(DevState, IdentityIsAskedAgainUntilTheSupervisorAnswers) {
  master.set_status("");  // closes without an answer
  soap_refresh_identity();
  EXPECT_STREQ(HardwareId, "HD-ENC");
  EXPECT_STREQ(SerialNumber, "TB41793");
  StatusFields f;
  f.boardtype = 7;
  f.serial = 42;
  master.set_status(status_reply(f));
  // The clock has not moved since the unanswered call, so a failure doesn't hold back the next
  // question.
  soap_refresh_identity();
  EXPECT_STREQ(HardwareId, "SDI-T440");
  int asked = master.status_requests;
  soap_refresh_identity();
  EXPECT_EQ(master.status_requests, asked);  // once known, never asked again
}

TEST_F(DevState, MainAndSubStreamSizes) {
  // With sendtype 8 the main stream takes the input size and the encoder size becomes the
  // sub-stream, where 1280x720 comes out as 704x576. With sendtype 5 there is no sub-stream: the
  // encoder size counts, then the input size if that is zero, then 1024x768.
  struct Case {
    int16_t sendtype;
    int32_t ew, eh;
    int16_t iw, ih;
    int32_t w, h, sub, sw, sh;
  } cases[] = {
      {8, 640, 480, 1920, 1080, 1920, 1080, 1, 640, 480},  {8, 1280, 720, 1920, 1080, 1920, 1080, 1, 704, 576},
      {5, 1280, 720, 1920, 1080, 1280, 720, 0, 0, 0},      {5, 0, 0, 1920, 1080, 1920, 1080, 0, 0, 0},
      {5, 0, 0, 0, 0, 1024, 768, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The clock stands still in this loop, so the reset is what makes each case fetch its own
    // reply.
    devstate_reset();
    StatusFields f;
    f.sendtype = c.sendtype;
    f.enc_w = c.ew;
    f.enc_h = c.eh;
    f.in_w = c.iw;
    f.in_h = c.ih;
    master.set_status(status_reply(f));
    soap_refresh_enc();
    EXPECT_EQ(vwidth, c.w) << c.sendtype << " " << c.ew;
    EXPECT_EQ(vheight, c.h);
    EXPECT_EQ(deviceinfo.substream, c.sub);
    if (c.sub) {
      EXPECT_EQ(deviceinfo.subwidth, c.sw);
      EXPECT_EQ(deviceinfo.subheight, c.sh);
    }
  }
}

TEST_F(DevState, AudioFollowsTheGenericInputOnly) {
  StatusFields f;
  f.kbps = 64;
  f.hz = 48000;
  f.mode = 1;
  f.itf = 256;  // HDMI with embedded audio: rates stay
  master.set_status(status_reply(f));
  soap_refresh_enc();
  EXPECT_EQ(haveaudio, 1);
  EXPECT_EQ(audioBitrate, 128);
  EXPECT_EQ(audioSampleRate, 44100);
  // Moves past the cache time, so the second reply is fetched. Now the rates are taken over even
  // though mode 0 gives haveaudio 0.
  fake_now += 7000;
  f.itf = 128;
  f.mode = 0;
  master.set_status(status_reply(f));
  soap_refresh_enc();
  EXPECT_EQ(haveaudio, 0);
  EXPECT_EQ(audioBitrate, 64);
  EXPECT_EQ(audioSampleRate, 48000);
}

TEST_F(DevState, NoSupervisorGives1024x768AndTheFallbackUri) {
  master.set_status("");
  master.set_slave("");
  vwidth = 1;
  soap_refresh_enc();
  EXPECT_EQ(vwidth, 1024);
  EXPECT_EQ(vheight, 768);
  soap_refresh_uri();
  std::string ipport = IPPORT;
  std::string host = ipport.substr(0, ipport.find(':'));
  EXPECT_EQ(std::string(STREAMURI), "rtsp://" + host + ":8554/webcam");
}

TEST_F(DevState, StreamUrlAndItsCache) {
  master.set_slave(slave_reply("rtsp://10.0.0.5:8554/webcam"));
  char out[256];
  ASSERT_EQ(_get_board_rtspurl(out), 0);
  EXPECT_STREQ(out, "rtsp://10.0.0.5:8554/webcam");
  EXPECT_STREQ(deviceinfo.suburl, "rtsp://10.0.0.5:8554/webcam?substream=1");
  ASSERT_EQ(_get_board_rtspurl(out), 0);
  EXPECT_EQ(master.slave_requests, 1);  // the second answer came from the cache
  fake_now += 6001;
  master.set_slave(slave_reply("http://not-rtsp/"));
  // The first bad URL gives -2 and the repeat -3 without a new request: the failure is remembered
  // until the clock moves on.
  EXPECT_EQ(_get_board_rtspurl(out), -2);
  EXPECT_EQ(_get_board_rtspurl(out), -3);
  EXPECT_EQ(master.slave_requests, 2);
  fake_now += 6001;
  master.set_slave(slave_reply("rtsp://10.0.0.5:8554/webcam", 132));
  EXPECT_EQ(_get_board_rtspurl(out), -2);
  fake_now += 6001;
  // A URL that fills the whole field is kept whole, and its sub-stream form too.
  std::string longurl = "rtsp://10.0.0.5:8554/" + std::string(127 - 21, 'a');
  master.set_slave(slave_reply(longurl));
  ASSERT_EQ(_get_board_rtspurl(out), 0);
  EXPECT_EQ(std::string(out), longurl);
  EXPECT_EQ(std::string(deviceinfo.suburl), longurl + "?substream=1");
  EXPECT_EQ(_get_board_rtspurl(nullptr), -1);
}

TEST_F(DevState, FailedStatusFetchAsksAgainAtOnce) {
  master.set_status("");
  EXPECT_EQ(_get_board_status(), nullptr);
  master.set_status(status_reply(StatusFields{}));
  EXPECT_NE(_get_board_status(), nullptr);
  EXPECT_NE(_get_board_status(), nullptr);
  // One request for the failure and one for the success; the third call was served from the cache.
  EXPECT_EQ(master.status_requests, 2);
}

TEST_F(DevState, ClientResults) {
  struct Case {
    const char* what;
    std::string reply;
    int result;
  } cases[] = {
      {"whole", status_reply(StatusFields{}), 0},
      {"203 bytes", status_reply(StatusFields{}).substr(0, 203), DEVCONFIG_ESHORT},
      {"foreign magic", status_reply(StatusFields{}, "xel\xE6"), DEVCONFIG_EMAGIC},
      {"wrong code", status_reply(StatusFields{}, "qel\xE5"), DEVCONFIG_EMAGIC},
      {"nothing", "", DEVCONFIG_ESHORT},
  };
  for (const auto& c : cases) {
    master.set_status(c.reply);
    qelstatus st{};
    // The caller must state the record size; the later call with size 0 is refused with
    // DEVCONFIG_EPARAM although a good reply is waiting.
    st.size = 200;
    EXPECT_EQ(qeldev_getconfig("127.0.0.1", DEVCONFIG_PARAM_GET_STATUS, &st), c.result) << c.what;
  }
  qelstatus st{};
  master.set_status(status_reply(StatusFields{}));
  EXPECT_EQ(qeldev_getconfig("127.0.0.1", DEVCONFIG_PARAM_GET_STATUS, &st), DEVCONFIG_EPARAM);  // size not 200
  EXPECT_EQ(qeldev_getconfig("", DEVCONFIG_PARAM_GET_STATUS, &st), DEVCONFIG_EADDR);
  EXPECT_EQ(qeldev_getconfig(nullptr, DEVCONFIG_PARAM_GET_STATUS, &st), DEVCONFIG_EADDR);
  EXPECT_EQ(qeldev_getconfig("localhost", 999, &st), DEVCONFIG_EPARAM);
  devconfig_port = qeltest::free_tcp_port();  // nobody listens there
  EXPECT_EQ(qeldev_getconfig("127.0.0.1", DEVCONFIG_PARAM_GET_SLAVESTATUS, nullptr), DEVCONFIG_ECONNECT);
}

TEST(DevStateUri, AddressBytesOfTheIdentity) {
  struct Case {
    const char* ipport;
    unsigned char mac[6];
  } cases[] = {{"10.0.0.5:5555", {0x0A, 0, 0, 5, 0, 0}},
               {"192.168.1.168:5555", {0xC0, 0xA8, 1, 0xA8, 0, 0}},
               {"", {0, 0, 0, 0, 0, 0}}};
  for (const auto& c : cases) {
    soap_set_uri(c.ipport, nullptr);
    EXPECT_EQ(memcmp(mymacaddr, c.mac, 6), 0) << c.ipport;
  }
  // There is no fixture here, so the state is cleared by hand for the tests that follow.
  devstate_reset();
}

// The zone text of a local time, for zones given by their POSIX rules (no
// zone database needed), in winter and in summer.
TEST(DevStateTime, ZoneOfTheLocalTime) {
  struct Case {
    const char* tz;
    time_t when;
    const char* zone;
  } cases[] = {
      {"UTC0", 1800000000, "UTC0"},                         // 2027-01-15
      {"CST-8", 1800000000, "CST-8"},                       // UTC+8
      {"EST5EDT,M3.2.0,M11.1.0", 1800000000, "EST5"},       // winter
      {"EST5EDT,M3.2.0,M11.1.0", 1815000000, "EDT4"},       // summer (2027-07-08)
      {"<+0530>-5:30", 1800000000, "<+0530>-5:30"},         // a numeric name
      {"<-03>3", 1800000000, "<-03>3"},
      {"<+010030>-1:00:30", 1800000000, "<+010030>-1:00:30"},  // seconds too
  };
  const char* saved = getenv("TZ");
  std::string old_tz = saved ? saved : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    struct tm t;
    ASSERT_TRUE(localtime_r(&c.when, &t));
    char zone[64];
    posix_time_zone(t, zone, sizeof zone);
    EXPECT_STREQ(zone, c.zone) << c.tz;
  }
  if (saved)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
