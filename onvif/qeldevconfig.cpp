// Device state and supervisor client of onvif_server.
#include "onvif/qeldevconfig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstddef>

#include "common/mono_clock.h"
#include "common/msghead.h"
#include "common/slave_info.h"
#include "common/unique_fd.h"
#include "platform/sys/sys_clock.h"

// Keeps the device state that onvif_server reports and refreshes it from a supervisor process over
// TCP. A request goes out through _qelSendMessage, and qeldev_getconfig reads and checks the reply
// on the same socket. The status and the stream URL each sit in a short-lived cache, from which
// the soap_refresh functions derive the globals for model, serial, video size, audio and
// addresses. Where the supervisor gives no answer, the video size and stream URI fall back to
// fixed defaults, while identity and audio keep their earlier values.
int soap_port = 5555;
char FirmVersion[256];
char SerialNumber[64];
char HardwareId[64];
char IPPORT[256];
char STREAMURI[256];
unsigned char mymacaddr[6];
char localipaddr[32];
int32_t vwidth, vheight;
int32_t haveaudio;
int32_t audioBitrate;
int32_t audioSampleRate;
DeviceInfo deviceinfo;
// No function below locks this, so code sharing the state between threads has to lock around its
// calls.
std::mutex devstate_mutex;

int devconfig_port = 4010;
static int64_t mono_ms() { return qel_mono_ms(); }
// Both caches read the time through this pointer, so replacing it controls when they expire.
// devstate_reset leaves it and devconfig_port as they are.
int64_t (*devconfig_now_ms)() = mono_ms;

namespace {
constexpr int64_t kCacheMs = 6000;
constexpr int kStatusSize = sizeof(qelstatus);
constexpr int kSlaveSize = sizeof(slavestatus);
// The slave record is handled as raw bytes, so nested fields are reached by adding the offset of
// fullurl to the offset inside it.
constexpr int kUrlLengthOffset = offsetof(slavestatus, fullurl) + offsetof(SlaveInfo_FullUrl, length);
constexpr int kUrlOffset = offsetof(slavestatus, fullurl) + offsetof(SlaveInfo_FullUrl, url);
constexpr int kUrlField = sizeof(SlaveInfo_FullUrl::url);

const char* fallback_ip() {
  const char* e = getenv("QEL_ONVIF_FALLBACK_IP");
  return e && *e ? e : QEL_ONVIF_FALLBACK_IP;
}

qelstatus status_cache;
bool status_held = false;
int64_t status_time = 0;

// One byte longer than the record's field, so that a URL filling the whole field still gets a
// terminator.
char url_held[kUrlField + 1];
bool url_is_held = false;
// Says that a reply arrived, whereas url_is_held says that it contained a usable URL. Keeping them
// apart lets an unusable reply be cached too.
bool url_fetched = false;
int64_t url_time = 0;

bool identity_done = false;

void copy_text(char* dst, size_t n, const char* src) { snprintf(dst, n, "%s", src); }
}  // namespace

// Puts the state and both caches back to their start values. The fallback address is looked up
// again here, so a changed QEL_ONVIF_FALLBACK_IP shows in STREAMURI after a reset.
void devstate_reset() {
  soap_port = 5555;
  copy_text(FirmVersion, sizeof FirmVersion, "V2.122 build@2015-07-21");
  copy_text(SerialNumber, sizeof SerialNumber, "TB41793");
  copy_text(HardwareId, sizeof HardwareId, "HD-ENC");
  IPPORT[0] = 0;
  snprintf(STREAMURI, sizeof STREAMURI, "rtsp://%s:8554/webcam", fallback_ip());
  memset(mymacaddr, 0, sizeof mymacaddr);
  localipaddr[0] = 0;
  vwidth = 1920;
  vheight = 1200;
  haveaudio = 0;
  audioBitrate = 128;
  audioSampleRate = 44100;
  memset(&deviceinfo, 0, sizeof deviceinfo);
  memset(&status_cache, 0, sizeof status_cache);
  status_held = false;
  status_time = 0;
  url_held[0] = 0;
  url_is_held = false;
  url_fetched = false;
  url_time = 0;
  identity_done = false;
}

namespace {
struct StartValues {
  // Runs during static initialization, so the defaults are in place before main. It stands below
  // the variables it fills because objects of one source file are initialized in order of
  // definition.
  StartValues() { devstate_reset(); }
} start_values;
}  // namespace

void soap_set_port(int port) {
  if (port > 0) soap_port = port;
}

// Width and height change together or not at all: 1920 by 0 leaves the previous size in place, and
// the result is still 0.
int soap_set_videoparam(int width, int height) {
  if (width > 0 && height > 0) {
    vwidth = width;
    vheight = height;
  }
  return 0;
}

// Returns the cached status, or nullptr when a needed fetch fails. The pointer refers to the
// shared cache, so a later call that refetches overwrites what it points to. Each successful call
// also updates the substream fields of deviceinfo.
const qelstatus* _get_board_status() {
  int64_t now = devconfig_now_ms();
  // An entry exactly 6000 ms old is still used; at 6001 ms it is fetched again. A failure leaves
  // status_held false, so the next call asks the supervisor at once.
  if (!status_held || now - status_time > kCacheMs) {
    status_held = false;
    memset(&status_cache, 0, sizeof status_cache);
    // qeldev_getconfig compares this size with its own and fails on a mismatch, so it must be set
    // after the memset and before the call.
    status_cache.size = kStatusSize;
    int r = qeldev_getconfig("127.0.0.1", DEVCONFIG_PARAM_GET_STATUS, &status_cache);
    if (r != 0) {
      printf("DEVCONFIG_PARAM_GET_STATUS failed [%d]! \n", r);
      return nullptr;
    }
    status_held = true;
    status_time = now;
  }
  const qelstatus* st = &status_cache;
  if (deviceinfo.size <= 0) {
    memset(&deviceinfo, 0, sizeof deviceinfo);
    deviceinfo.size = 1160;
  }
  if (st->networking.sendtype != 8) {
    deviceinfo.valid = 1;
    deviceinfo.substream = 0;
  } else {
    deviceinfo.substream = 1;
    deviceinfo.valid = 1;
    deviceinfo.subwidth = 704;
    deviceinfo.subheight = 576;
    int32_t w = st->videosetting.videowidth, h = st->videosetting.videoheight;
    // The encoder size replaces 704x576 only if it fits inside it: 640x360 is taken, 1920x1080
    // leaves the default.
    if (w > 0 && h > 0 && w <= 704 && h <= 576) {
      deviceinfo.subwidth = w;
      deviceinfo.subheight = h;
    }
  }
  return st;
}

int soap_refresh_device() {
  const qelstatus* st = _get_board_status();
  if (!st) return -1;
  static const struct {
    int32_t boardtype;
    const char* model;
  } models[] = {{1, "HDMI-T420"}, {5, "HDMI-T420"}, {3, "VGA-T410"}, {7, "SDI-T440"}, {9, "DVI-T450"}};
  const char* model = "HD-ENC";
  for (const auto& m : models)
    if (m.boardtype == st->bdinfo.boardtype) model = m.model;
  copy_text(HardwareId, sizeof HardwareId, model);
  int32_t serial = st->bdinfo.serialnum;
  // The number is padded to eight digits, so 1234 becomes ENC00001234. Zero counts as no serial
  // and keeps the earlier text.
  if (serial != 0) snprintf(SerialNumber, sizeof SerialNumber, "ENC%08d", serial);
  identity_done = true;
  return 0;
}

void soap_refresh_identity() {
  // The flag is set only after a successful refresh, so a failed attempt is repeated on the next
  // call.
  if (!identity_done) soap_refresh_device();
}

// Always returns 0. The status must be fetched first, because that call also sets
// deviceinfo.substream, which decides below whether the encoder size may be used.
int soap_refresh_enc() {
  const qelstatus* st = _get_board_status();
  if (!st) {
    soap_set_videoparam(1024, 768);
    return 0;
  }
  int32_t w, h;
  int32_t ew = st->videosetting.videowidth, eh = st->videosetting.videoheight;
  // The input size, interface and audio bit rate are 16-bit fields taken as
  // signed: a filled-in 0xFFFF counts as no value.
  int16_t iw = static_cast<int16_t>(st->peripheral.width), ih = static_cast<int16_t>(st->peripheral.height);
  // With a substream active the encoder size is passed over and the input size is used. If neither
  // applies, 1024x768 remains.
  if (!deviceinfo.substream && ew >= 1 && eh >= 1) {
    w = ew;
    h = eh;
  } else if (iw >= 1 && ih >= 1) {
    w = iw;
    h = ih;
  } else {
    w = 1024;
    h = 768;
  }
  haveaudio = st->audiosetting.mode != 0 ? 1 : 0;
  int16_t itf = static_cast<int16_t>(st->peripheral.interface);
  if (itf == 128 || itf == 0) {
    int32_t rate = st->audiosetting.samplerate;
    int16_t kbps = static_cast<int16_t>(st->audiosetting.kbps);
    // Rate and bit rate are judged separately; a value that is zero or negative keeps the previous
    // one.
    if (rate > 0) audioSampleRate = rate;
    if (kbps > 0) audioBitrate = kbps;
  }
  soap_set_videoparam(w, h);
  return 0;
}

// Returns 0 with the URL in out, -1 for a null out, -2 for a reply without a usable URL, -3 while
// such a reply is cached, or the error of the failed request.
int _get_board_rtspurl(char* out) {
  if (!out) return -1;
  int64_t now = devconfig_now_ms();
  if (url_fetched && now - url_time <= kCacheMs) {
    if (!url_is_held) return -3;
    // Copies the full buffer whatever the URL's length, so out must have room for kUrlField + 1
    // bytes.
    memcpy(out, url_held, sizeof url_held);
    return 0;
  }
  url_is_held = false;
  url_held[0] = 0;
  unsigned char rec[kSlaveSize];
  memset(rec, 0, sizeof rec);
  int32_t size = kSlaveSize;
  memcpy(rec, &size, sizeof size);
  int r = qeldev_getconfig("127.0.0.1", DEVCONFIG_PARAM_GET_SLAVESTATUS, rec);
  if (r != 0) {
    printf("DEVCONFIG_PARAM_GET_STATUS failed [%d]! \n", r);
    return r;
  }
  // Set before the URL is checked, so a bad URL is not requested again until the cache expires. A
  // failed request returns earlier and is retried on the next call.
  url_fetched = true;
  url_time = now;
  uint32_t len;
  memcpy(&len, rec + kUrlLengthOffset, sizeof len);
  const char* url = reinterpret_cast<const char*>(rec + kUrlOffset);
  // strnlen stops at the end of the field, since the URL may fill it without a terminator.
  size_t n = strnlen(url, kUrlField);
  if (len != sizeof(SlaveInfo_FullUrl) || n < 7 || strncmp(url, "rtsp://", 7) != 0) return -2;
  // The whole field is the URL (a URL of 128 characters has no room for its
  // terminator there and is kept whole).
  memcpy(url_held, url, n);
  url_held[n] = 0;
  url_is_held = true;
  memcpy(out, url_held, n + 1);
  snprintf(deviceinfo.suburl, sizeof deviceinfo.suburl, "%s?substream=1", url_held);
  return 0;
}

int soap_set_uri(const char* ipport, const char* uri) {
  if (ipport) copy_text(IPPORT, sizeof IPPORT, ipport);
  if (uri) copy_text(STREAMURI, sizeof STREAMURI, uri);
  memset(mymacaddr, 0, sizeof mymacaddr);
  const char* p = IPPORT;
  for (int i = 0; i < 4; i++) {
    uint8_t v = 0;
    // The colon ends a part too, which keeps the port out of the fourth byte. Non-digits are
    // skipped and values wrap at 256, so 300 becomes 44.
    while (*p && *p != '.' && *p != ':') {
      if (*p >= '0' && *p <= '9') v = static_cast<uint8_t>(v * 10 + (*p - '0'));
      p++;
    }
    mymacaddr[i] = v;
    if (*p) p++;
  }
  return 0;
}

// The address of the last interface that has one, or "" when none does.
static void interface_address(char* out, size_t n) {
  out[0] = 0;
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    perror("socket");
    return;
  }
  struct ifreq ifr[16];
  struct ifconf ifc;
  memset(ifr, 0, sizeof ifr);
  ifc.ifc_len = sizeof ifr;
  ifc.ifc_req = ifr;
  if (ioctl(s.get(), SIOCGIFCONF, &ifc) < 0) {
    perror("ioctl SIOCGIFCONF ");
    return;
  }
  int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  printf("intrface=%d \n", count);
  // Walks backwards and stops at the first interface whose address can be read, which is the last
  // one in the list.
  for (int i = count - 1; i >= 0; i--) {
    struct ifreq q;
    memset(&q, 0, sizeof q);
    memcpy(q.ifr_name, ifr[i].ifr_name, IFNAMSIZ);
    q.ifr_name[IFNAMSIZ - 1] = 0;
    if (ioctl(s.get(), SIOCGIFADDR, &q) < 0) {
      perror("ioctl SIOCGIFADDR ");
      continue;
    }
    char ip[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&q.ifr_addr);
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
    printf("get eth=[%s],ip=%s\n", q.ifr_name, ip);
    copy_text(out, n, ip);
    return;
  }
}

int soap_refresh_uri() {
  char ip[32];
  interface_address(ip, sizeof ip);
  // When no interface has an address now, the one found earlier stays in use.
  if (ip[0]) copy_text(localipaddr, sizeof localipaddr, ip);
  // Any address once found counts (10.0.0.5 has 8 characters).
  const char* addr = localipaddr[0] ? localipaddr : fallback_ip();
  char ipport[256], uri[256];
  snprintf(ipport, sizeof ipport, "%s:%d", addr, soap_port);
  if (_get_board_rtspurl(uri) != 0) snprintf(uri, sizeof uri, "rtsp://%s:8554/webcam", addr);
  soap_set_uri(ipport, uri);
  return 0;
}

int getlocaltime(struct tm* t, struct tm* utc) {
  // The board's clock (on the simulated board the host's clock moved by
  // the offset the supervisor's time request sets).
  time_t now = qel_wall_time();
  struct tm tmp;
  if (localtime_r(&now, &tmp)) *t = tmp;
  if (utc && gmtime_r(&now, &tmp)) *utc = tmp;
  return 0;
}

void posix_time_zone(const struct tm& local, char* out, size_t n) {
  long west = -local.tm_gmtoff;
  unsigned long a = static_cast<unsigned long>(west < 0 ? -west : west);
  char offset[32];
  int len = snprintf(offset, sizeof offset, "%s%lu", west < 0 ? "-" : "", a / 3600);
  if (a % 3600) len += snprintf(offset + len, sizeof offset - static_cast<size_t>(len), ":%02lu", a % 3600 / 60);
  if (a % 60) snprintf(offset + len, sizeof offset - static_cast<size_t>(len), ":%02lu", a % 60);
  // A name of three letters or more stands as it is; other names (the
  // numeric ones, "+0530") are quoted; without one the offset names it.
  const char* name = local.tm_zone ? local.tm_zone : "";
  size_t letters = 0, quotable = 0, len_name = strlen(name);
  for (const char* p = name; *p; p++) {
    bool alpha = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
    letters += alpha;
    quotable += alpha || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-';
  }
  if (len_name >= 3 && letters == len_name)
    snprintf(out, n, "%s%s", name, offset);
  else if (len_name >= 3 && quotable == len_name)
    snprintf(out, n, "<%s>%s", name, offset);
  else
    snprintf(out, n, "<%c%02lu%02lu>%s", west <= 0 ? '+' : '-', a / 3600, a % 3600 / 60, offset);
}

// The IPv4 address of a host text (dotted or a name), or false.
static bool resolve(const char* addr, int port, struct sockaddr_in* sa) {
  if (!addr || !*addr || port <= 0 || port > 65535) return false;
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(addr, nullptr, &hints, &res) != 0 || !res) return false;
  // The hints allow only AF_INET, so the first result is a sockaddr_in. No service was given to
  // getaddrinfo, hence the port is filled in afterwards.
  memcpy(sa, res->ai_addr, sizeof *sa);
  freeaddrinfo(res);
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

// Writes *result only on failure, so the caller has to initialize it.
static void set_timeouts(int fd, int* result) {
  struct timeval tv = {1, 800};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
    perror("setsockopt error");
    *result = DEVCONFIG_ESOCKOPT;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    perror("setsockopt error");
    *result = DEVCONFIG_ESOCKOPT;
  }
}

// With sock -1 a temporary socket is used for this one message. Otherwise the caller's unconnected
// socket is connected here and stays with the caller, who can read the reply from it.
int _qelSendMessage(int sock, int code, const void* body, size_t bodylen, const char* addr, int port) {
  struct sockaddr_in sa;
  if (!resolve(addr, port, &sa)) return DEVCONFIG_EADDR;
  unsigned char msg[4 + 512];
  if (bodylen > 512) return DEVCONFIG_EPARAM;
  msghead h = msghead_make(static_cast<uint8_t>(code));
  memcpy(msg, &h, sizeof h);
  if (body && bodylen) memcpy(msg + 4, body, bodylen);
  size_t len = 4 + (body ? bodylen : 0);

  UniqueFd own;
  int fd = sock;
  if (sock == -1) {
    own.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!own) return DEVCONFIG_ESOCKET;
    fd = own.get();
  }
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode lets poll limit the wait for the connection to about two seconds.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  if (r < 0 && errno != EINPROGRESS) return DEVCONFIG_ECONNECT;
  if (r < 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // A connect that has not completed in the wait fails here rather than in
    // the send that follows.
    if (poll(&p, 1, 2001) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err != 0)
      return DEVCONFIG_ECONNECT;
  }
  // Blocking mode has to return before the send and the caller's reads; otherwise recv_all would
  // fail at once when no data has arrived yet.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int result = DEVCONFIG_OK;
  if (sock == -1) set_timeouts(fd, &result);
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A partial send counts as
  // a failure.
  if (result == DEVCONFIG_OK && send(fd, msg, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) result = DEVCONFIG_EIO;
  return result;
}

// Reads until n bytes arrived, the peer closed or the receive timed out.
static int recv_all(int fd, unsigned char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = recv(fd, buf + *got, n - *got, 0);
    if (r == 0) return DEVCONFIG_ESHORT;
    if (r < 0) {
      // A signal only interrupts the wait, so the read is repeated. A receive timeout arrives as
      // another errno and ends in DEVCONFIG_EIO.
      if (errno == EINTR) continue;
      return DEVCONFIG_EIO;
    }
    *got += static_cast<size_t>(r);
  }
  return DEVCONFIG_OK;
}

// Makes one connection per request. A status request needs a record whose first four bytes hold
// its size; a slave status request accepts a null record and does not check the size.
int qeldev_getconfig(const char* addr, int type, void* record) {
  struct sockaddr_in sa;
  if (!resolve(addr, devconfig_port, &sa)) return DEVCONFIG_EADDR;
  int code, rcode;
  size_t body;
  if (type == DEVCONFIG_PARAM_GET_STATUS) {
    if (!record) return DEVCONFIG_EPARAM;
    code = QEL_RQ_GETSTATUS;
    body = kStatusSize;
  } else if (type == DEVCONFIG_PARAM_GET_SLAVESTATUS) {
    code = QEL_RQ_GETSLAVESTATUS;
    body = kSlaveSize;
  } else {
    return DEVCONFIG_EPARAM;
  }
  rcode = qel_reply_code(static_cast<uint8_t>(code));
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    perror("getconfig socket err! ");
    return DEVCONFIG_ESOCKET;
  }
  int r = _qelSendMessage(s.get(), code, nullptr, 0, addr, devconfig_port);
  if (r != 0) return r;
  // The supervisor answers or closes; a silent one costs 2 seconds.
  struct timeval tv = {2, 0};
  // _qelSendMessage sets timeouts only on sockets it opens itself, so the limit for this one is
  // set here.
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char reply[4 + kSlaveSize];
  size_t got = 0;
  r = recv_all(s.get(), reply, 4 + body, &got);
  if (r != 0) return r;
  if (!msghead_valid(reply, got) || reply[3] != rcode) return DEVCONFIG_EMAGIC;
  if (type == DEVCONFIG_PARAM_GET_STATUS) {
    int32_t had;
    // The caller's size is saved first because the reply overwrites it. On a mismatch the record
    // has already been filled when DEVCONFIG_EPARAM is returned.
    memcpy(&had, record, sizeof had);
    memcpy(record, reply + 4, body);
    return had == kStatusSize ? DEVCONFIG_OK : DEVCONFIG_EPARAM;
  }
  if (record) memcpy(record, reply + 4, body);
  return DEVCONFIG_OK;
}
