#include "libsrc/rtmp_link.h"

#include <fcntl.h>
#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/mono_clock.h"
#include "common/url_mask.h"

namespace {

// ---- log -------------------------------------------------------------------

std::mutex g_secret_lock;
// Guarded by g_secret_lock. The order matters when one secret contains another: with "abcd" and
// "ab", replacing "ab" first would leave "****cd" in the text.
std::vector<std::string> g_secrets;  // longest first

void log_callback(int level, const char* fmt, va_list ap) {
  // librtmp's hex dumps (debug2 and above) would show the stream key in hex.
  if (level > RTMP_LOGDEBUG || level > static_cast<int>(RTMP_LogGetLevel())) return;
  // The level test above keeps the index at DEBUG or below, the last entry; negative levels are
  // raised to 0 when printing.
  static const char* const names[] = {"CRIT", "ERROR", "WARNING", "INFO", "DEBUG"};
  char text[2048];
  vsnprintf(text, sizeof text, fmt, ap);
  rtmp_log_mask(text, sizeof text);
  // Trailing newlines are dropped because the print below adds exactly one.
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = 0;
  fprintf(stderr, "%s: %s\n", names[level < 0 ? 0 : level], text);
}

// The caller holds g_secret_lock. Empty strings are refused because an empty search text matches
// at every position, which would keep the loop in rtmp_log_mask from ending.
void add_secret(const std::string& s) {
  if (s.empty()) return;
  for (const auto& have : g_secrets)
    if (have == s) return;
  g_secrets.push_back(s);
  std::stable_sort(g_secrets.begin(), g_secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// ---- socket ----------------------------------------------------------------

void set_timeouts(int fd, int seconds) {
  // Applies to each blocking receive or send, not to a whole exchange; a failure is logged and the
  // connection goes on without the limit.
  timeval tv = {seconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", __func__, seconds);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket  send timeout to %ds failed!", __func__, seconds);
}

// A non-blocking connect waited for until the deadline; the socket or -1
// with errno set.
int connect_within(const addrinfo* ai, int64_t deadline_ms) {
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc < 0 && errno == EINPROGRESS) {
    for (;;) {
      // Recomputed on every pass, so a poll interrupted by a signal does not extend the deadline.
      const int64_t left = deadline_ms - qel_mono_ms();
      if (left <= 0) {
        errno = ETIMEDOUT;
        break;
      }
      pollfd p = {fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ETIMEDOUT;
        break;
      }
      int err = 0;
      socklen_t el = sizeof err;
      // The socket also becomes writable when the connect has failed, so the pending error
      // decides: rc turns 0 only when there is none.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err == 0) rc = 0;
      errno = err;
      break;
    }
  }
  if (rc < 0) {
    // close may change errno, which the caller reads as the reason.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // Back to blocking mode, since the send and receive timeouts set later only take effect on
  // blocking calls.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Bytes the application has written on a TCP socket so far: what the peer
// acknowledged plus what is still queued.
uint32_t kernel_bytes_written(int fd) {
  tcp_info ti{};
  socklen_t tl = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) < 0) return 0;
  int outq = 0;
  if (ioctl(fd, SIOCOUTQ, &outq) < 0) outq = 0;
  // With 3000 bytes acknowledged and 500 still queued this gives 3500; the result is cut to 32
  // bits.
  return static_cast<uint32_t>(ti.tcpi_bytes_acked + static_cast<uint64_t>(outq));
}

void close_socket(RtmpLink* l) {
  RTMP* r = l->rtmp;
  if (r->m_sb.sb_socket >= 0) {
    shutdown(r->m_sb.sb_socket, SHUT_RDWR);
    close(r->m_sb.sb_socket);
    // -1 is what rtmp_link_is_connected tests, and it makes a second call harmless.
    r->m_sb.sb_socket = -1;
  }
  l->failures = 0;
}

inline void put_be24(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 16);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v);
}
inline void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  put_be24(p + 1, v);
}

// ---- the session with the server ---------------------------------------------

enum { kSigSize = 1536, kVersion = 3 };

// Sends every byte (handshake parts); false with the line logged.
bool send_all(int fd, const unsigned char* p, size_t n, const char* who) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", who, errno, static_cast<int>(n));
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Waits until the socket has bytes, its peer closed, or the deadline
// passed: 1 readable, 0 the deadline passed, -1 failure.
int wait_readable(int fd, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - qel_mono_ms();
    if (left <= 0) return 0;
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n > 0 ? 1 : 0;
  }
}

// Receives up to n bytes before the deadline. The number received (> 0),
// or 0 with one line logged: the deadline passed while waiting for `what`,
// the server closed the connection, or the socket failed.
size_t recv_before(RtmpLink* l, unsigned char* p, size_t n, int64_t deadline_ms, const char* what, const char* who) {
  const int fd = l->rtmp->m_sb.sb_socket;
  for (;;) {
    const int w = wait_readable(fd, deadline_ms);
    if (w == 0) {
      RTMP_Log(RTMP_LOGERROR, "%s, no answer from the server to %s within %d s", who, what, l->link_timeout_s);
      return 0;
    }
    const ssize_t k = w > 0 ? recv(fd, p, n, MSG_DONTWAIT) : -1;
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) {
      RTMP_Log(RTMP_LOGERROR, "%s, the server closed the connection during %s", who, what);
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    char et[128];
    RTMP_Log(RTMP_LOGERROR, "%s, reading from the server failed during %s. %d (%s)", who, what, errno,
             strerror_r(errno, et, sizeof et));
    return 0;
  }
}

bool recv_exact(RtmpLink* l, unsigned char* p, size_t n, int64_t deadline_ms, const char* what, const char* who) {
  while (n > 0) {
    const size_t k = recv_before(l, p, n, deadline_ms, what, who);
    if (k == 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

int64_t exchange_deadline(const RtmpLink* l) { return qel_mono_ms() + 1000LL * l->link_timeout_s; }

// C0 and C1: the version, our time, four zero bytes and random bytes; S0
// must carry the same version. C2 echoes S1; S2 is read and not judged
// (servers differ in what they put there).
bool handshake(RtmpLink* l) {
  static const char* const who = "rtmp_link_open";
  const int fd = l->rtmp->m_sb.sb_socket;
  unsigned char c0c1[1 + kSigSize];
  c0c1[0] = kVersion;
  put_be32(c0c1 + 1, RTMP_GetTime());
  memset(c0c1 + 5, 0, 4);
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 9; i < 1 + kSigSize; i++) c0c1[i] = static_cast<unsigned char>(rng());
  if (!send_all(fd, c0c1, sizeof c0c1, who)) return false;
  // S0 on its own first: a peer that is not an RTMP server is known by it.
  const int64_t deadline = exchange_deadline(l);
  unsigned char s0s1[1 + kSigSize];
  if (!recv_exact(l, s0s1, 1, deadline, "the handshake", who)) return false;
  if (s0s1[0] != kVersion) {
    RTMP_Log(RTMP_LOGERROR, "%s, not an RTMP server, dropped: its handshake begins with 0x%02x, not version %d", who,
             s0s1[0], kVersion);
    return false;
  }
  if (!recv_exact(l, s0s1 + 1, kSigSize, deadline, "the handshake", who) || !send_all(fd, s0s1 + 1, kSigSize, who))
    return false;
  unsigned char s2[kSigSize];
  return recv_exact(l, s2, sizeof s2, exchange_deadline(l), "the handshake", who);
}

AVal aval(const char* s) { return AVal{const_cast<char*>(s), static_cast<int>(strlen(s))}; }

// A command message built with librtmp's AMF0 encoders and sent by its
// packet send, the way librtmp's own connect sequence sends it (channel,
// header form, queue of calls awaiting a result). An encoder that runs out
// of room leaves enc_ null, and nothing is sent.
class Invoke {
 public:
  explicit Invoke(RTMP* r) : r_(r), enc_(buf_ + RTMP_MAX_HEADER_SIZE) {}
  // The command's name and its transaction number (the session's next).
  Invoke& call(const char* name) {
    AVal n = aval(name);
    enc_ = AMF_EncodeString(enc_, end(), &n);
    if (enc_) enc_ = AMF_EncodeNumber(enc_, end(), ++r_->m_numInvokes);
    return *this;
  }
  Invoke& null() { return raw(AMF_NULL); }
  Invoke& string(const AVal& v) {
    if (enc_) enc_ = AMF_EncodeString(enc_, end(), &v);
    return *this;
  }
  Invoke& named(const char* name, const AVal& v) {
    AVal n = aval(name);
    if (enc_) enc_ = AMF_EncodeNamedString(enc_, end(), &n, &v);
    return *this;
  }
  Invoke& named(const char* name, double v) {
    AVal n = aval(name);
    if (enc_) enc_ = AMF_EncodeNamedNumber(enc_, end(), &n, v);
    return *this;
  }
  Invoke& boolean(bool v) {
    if (enc_) enc_ = AMF_EncodeBoolean(enc_, end(), v ? 1 : 0);
    return *this;
  }
  Invoke& begin_object() { return raw(AMF_OBJECT); }
  Invoke& end_object() { return raw(0).raw(0).raw(AMF_OBJECT_END); }
  Invoke& property(AMFObjectProperty* p) {
    if (enc_) enc_ = AMFProp_Encode(p, enc_, end());
    return *this;
  }
  // Sends it on the channel with the header form; 1 sent, 0 failed (a
  // failed send has closed the socket).
  int send(int channel, int header, int32_t stream_id, bool await_result) {
    if (!enc_) return 0;
    RTMPPacket p{};
    p.m_nChannel = channel;
    p.m_headerType = static_cast<uint8_t>(header);
    p.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    p.m_nInfoField2 = stream_id;
    p.m_body = buf_ + RTMP_MAX_HEADER_SIZE;
    p.m_nBodySize = static_cast<uint32_t>(enc_ - p.m_body);
    return RTMP_SendPacket(r_, &p, await_result ? 1 : 0) && RTMP_IsConnected(r_) ? 1 : 0;
  }

 private:
  char* end() { return buf_ + sizeof buf_; }
  Invoke& raw(char c) {
    if (enc_ && enc_ < end())
      *enc_++ = c;
    else
      enc_ = nullptr;
    return *this;
  }
  RTMP* r_;
  // The URL (at most 511 characters) bounds every part of a command.
  char buf_[4096];
  char* enc_;
};

enum { kControlChannel = 3, kSourceChannel = 4 };

// connect: the application, the publishing type and the URL parts
// librtmp took from the URL, then its optional authentication and extra
// arguments.
int send_connect(RTMP* r) {
  Invoke c(r);
  c.call("connect").begin_object().named("app", r->Link.app).named("type", aval("nonprivate"));
  if (r->Link.flashVer.av_len) c.named("flashVer", r->Link.flashVer);
  if (r->Link.swfUrl.av_len) c.named("swfUrl", r->Link.swfUrl);
  if (r->Link.tcUrl.av_len) c.named("tcUrl", r->Link.tcUrl);
  if (r->m_fEncoding != 0.0 || r->m_bSendEncoding) c.named("objectEncoding", r->m_fEncoding);
  c.end_object();
  if (r->Link.auth.av_len) c.boolean(r->Link.lFlags & RTMP_LF_AUTH).string(r->Link.auth);
  for (int i = 0; i < r->Link.extras.o_num; i++) c.property(&r->Link.extras.o_props[i]);
  return c.send(kControlChannel, RTMP_PACKET_SIZE_LARGE, 0, true);
}

// releaseStream and FCPublish name the stream to be published.
int send_announce(RTMP* r, const char* name) {
  return Invoke(r).call(name).null().string(r->Link.playpath).send(kControlChannel, RTMP_PACKET_SIZE_MEDIUM, 0, false);
}

int send_create_stream(RTMP* r) {
  return send_announce(r, "releaseStream") && send_announce(r, "FCPublish") && RTMP_SendCreateStream(r) &&
                 RTMP_IsConnected(r)
             ? 1
             : 0;
}

int send_publish(RTMP* r) {
  return Invoke(r)
      .call("publish")
      .null()
      .string(r->Link.playpath)
      .string(aval("live"))
      .send(kSourceChannel, RTMP_PACKET_SIZE_LARGE, r->m_stream_id, true);
}

// The next whole message the server sent, read until the deadline:
// 1 one is in m, 0 failed with one line logged.
int next_message(RtmpLink* l, RtmpInMessage* m, int64_t deadline_ms, const char* what, const char* who) {
  for (;;) {
    switch (l->reader.next(m)) {
      case RtmpChunkReader::kMessage:
        return 1;
      case RtmpChunkReader::kError:
        RTMP_Log(RTMP_LOGERROR, "%s, not an RTMP server, dropped: %s", who, l->reader.error());
        return 0;
      case RtmpChunkReader::kMore:
        break;
    }
    size_t room;
    unsigned char* p = l->reader.space(&room);
    const size_t n = recv_before(l, p, room, deadline_ms, what, who);
    if (n == 0) return 0;
    l->reader.commit(n);
  }
}

bool is_command(const RtmpInMessage& m) { return m.type == 20 || (m.type == 17 && m.len > 0); }

// The command in a command message (an AMF3 command begins with a format
// byte); 0 with the line logged when it is not AMF0.
int command_of(const RtmpInMessage& m, RtmpCommand* c, const char* who) {
  const uint32_t skip = m.type == 17 ? 1 : 0;
  const char* why = "";
  if (rtmp_parse_command(m.body + skip, m.len - skip, c, &why)) return 1;
  RTMP_Log(RTMP_LOGERROR, "%s, not an RTMP server, dropped: %s in a command", who, why);
  return 0;
}

}  // namespace

// ---- log -------------------------------------------------------------------

void rtmp_log_install() {
  static std::once_flag once;
  std::call_once(once, [] { RTMP_LogSetCallback(log_callback); });
}

void rtmp_log_add_secrets(const char* url, const AVal* playpath) {
  std::lock_guard<std::mutex> lock(g_secret_lock);
  if (url) {
    for (const auto& span : qel_url_secret_spans(url)) add_secret(std::string(url + span.first, span.second));
  }
  // An AVal carries its own length and need not end in a zero byte, so the string is built from
  // both.
  if (playpath && playpath->av_val && playpath->av_len > 0) add_secret(std::string(playpath->av_val, playpath->av_len));
}

void rtmp_log_mask(char* text, size_t cap) {
  std::lock_guard<std::mutex> lock(g_secret_lock);
  // A cap of 0 would make cap - 1 below wrap around.
  if (g_secrets.empty() || cap == 0) return;
  std::string s(text);
  for (const auto& secret : g_secrets) {
    size_t at = 0;
    while ((at = s.find(secret, at)) != std::string::npos) {
      s.replace(at, secret.size(), "****");
      // Steps over the inserted asterisks so that the search goes on behind them.
      at += 4;
    }
  }
  // Masking can lengthen the text, as a two-character secret becomes four, so the result is cut to
  // the buffer.
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  memcpy(text, s.data(), n);
  text[n] = 0;
}

// ---- connect and close -----------------------------------------------------

int rtmp_link_connect(RtmpLink* l) {
  RTMP* r = l->rtmp;
  if (!r) return 0;
  if (RTMP_IsConnected(r)) rtmp_link_close(l, false);

  std::string host(r->Link.hostname.av_val ? r->Link.hostname.av_val : "", r->Link.hostname.av_len);
  char port[8];
  snprintf(port, sizeof port, "%u", r->Link.port ? r->Link.port : 1935u);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), port, &hints, &res) != 0 || !res) {
    RTMP_Log(RTMP_LOGERROR, "%s, Problem accessing the DNS. (addr: %s)", __func__, host.c_str());
    rtmp_link_close(l, false);
    return 0;
  }
  const int64_t deadline = qel_mono_ms() + 1000LL * l->connect_timeout_s;
  int fd = -1, err = 0;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = connect_within(ai, deadline);
    if (fd < 0) err = errno;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    char et[128];
    RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)", __func__, err, strerror_r(err, et, sizeof et));
    rtmp_link_close(l, false);
    return 0;
  }
  set_timeouts(fd, l->link_timeout_s);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return rtmp_link_open(l, fd);
}

int rtmp_link_open(RtmpLink* l, int fd) {
  RTMP* r = l->rtmp;
  l->failures = 0;
  l->media_started = false;
  l->last_ts = 0;
  l->reader.reset();
  r->m_sb.sb_socket = fd;
  r->m_sb.sb_size = 0;
  r->m_sb.sb_timedout = 0;
  r->m_pausing = 0;
  r->m_fDuration = 0.0;
  r->m_numInvokes = 0;
  r->m_stream_id = -1;
  r->m_bPlaying = 0;
  r->Link.timeout = l->link_timeout_s;
  if (!handshake(l) || !send_connect(r)) {
    rtmp_link_close(l, false);
    return 0;
  }
  return 1;
}

int rtmp_link_publish(RtmpLink* l) {
  static const char* const who = __func__;
  RTMP* r = l->rtmp;
  if (!rtmp_link_is_connected(l)) return 0;
  // Each request and the answer it waits for.
  enum Step { kConnect, kCreateStream, kPublish };
  static const char* const names[] = {"connect", "createStream", "publish"};
  Step step = kConnect;
  double txn = r->m_numInvokes;  // the request's transaction number
  int64_t deadline = exchange_deadline(l);
  for (;;) {
    RtmpInMessage m;
    if (!next_message(l, &m, deadline, names[step], who)) return 0;
    if (!is_command(m)) continue;  // protocol control: the reader applied and checked it
    RtmpCommand c;
    if (!command_of(m, &c, who)) return 0;
    if (c.name == "_result" && c.txn == txn && step == kConnect) {
      if (!send_create_stream(r)) return 0;
      step = kCreateStream;
    } else if (c.name == "_result" && c.txn == txn && step == kCreateStream) {
      // A message stream id: a whole number above 0 (0 is the connection's own).
      if (!c.has_number || !(c.number >= 1 && c.number <= 0x7FFFFFFF) || c.number != static_cast<int32_t>(c.number)) {
        RTMP_Log(RTMP_LOGERROR, "%s, not an RTMP server, dropped: createStream gave no usable stream id", who);
        return 0;
      }
      r->m_stream_id = static_cast<int32_t>(c.number);
      if (!send_publish(r)) return 0;
      step = kPublish;
    } else if (c.name == "onStatus" && step == kPublish && c.code == "NetStream.Publish.Start") {
      r->m_bPlaying = 1;
      return 1;
    } else if ((c.name == "_error" && c.txn == txn) || (c.name == "onStatus" && c.level == "error")) {
      RTMP_Log(RTMP_LOGERROR, "%s, the server refused %s: %s %s", who, names[step], c.code.c_str(),
               c.description.c_str());
      return 0;
    } else if (c.name == "close") {
      RTMP_Log(RTMP_LOGERROR, "%s, the server closed the session during %s", who, names[step]);
      return 0;
    } else {
      continue;  // a notice a publisher has no use for
    }
    txn = r->m_numInvokes;
    deadline = exchange_deadline(l);
  }
}

int rtmp_link_poll(RtmpLink* l) {
  static const char* const who = __func__;
  if (!rtmp_link_is_connected(l)) return 0;
  const int fd = l->rtmp->m_sb.sb_socket;
  // A few buffers a call: a server that floods cannot keep the publisher
  // from sending; the rest waits in the socket.
  for (int round = 0; round < 4; round++) {
    size_t room;
    unsigned char* p = l->reader.space(&room);
    const ssize_t n = recv(fd, p, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      if (n == 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, the server closed the connection", who);
      } else {
        char et[128];
        RTMP_Log(RTMP_LOGERROR, "%s, reading from the server failed. %d (%s)", who, errno,
                 strerror_r(errno, et, sizeof et));
      }
      rtmp_link_close(l, false);
      return 0;
    }
    l->reader.commit(static_cast<size_t>(n));
    for (;;) {
      RtmpInMessage m;
      const RtmpChunkReader::Result got = l->reader.next(&m);
      if (got == RtmpChunkReader::kMore) break;
      RtmpCommand c;
      if (got == RtmpChunkReader::kError) {
        RTMP_Log(RTMP_LOGERROR, "%s, not an RTMP server, dropped: %s", who, l->reader.error());
      } else if (!is_command(m) || command_of(m, &c, who)) {
        continue;  // acknowledgements, windows, pings, notices: nothing to do while publishing
      }
      rtmp_link_close(l, false);
      return 0;
    }
  }
  return 1;
}

void rtmp_link_connected(RtmpLink* l) {
  // Adds what librtmp wrote by itself, which rtmp_link_send never saw. Call it once per connection
  // and before the first rtmp_link_send, or bytes are counted twice.
  if (rtmp_link_is_connected(l)) l->bytes_sent += kernel_bytes_written(l->rtmp->m_sb.sb_socket);
}

bool rtmp_link_is_connected(const RtmpLink* l) { return l->rtmp && l->rtmp->m_sb.sb_socket >= 0; }

int rtmp_link_socket(const RtmpLink* l) { return rtmp_link_is_connected(l) ? l->rtmp->m_sb.sb_socket : -1; }

void rtmp_link_close(RtmpLink* l, bool orderly) {
  RTMP* r = l->rtmp;
  if (!r) return;
  RTMP_Log(RTMP_LOGDEBUG, "rtmp close processing \n");
  // Only an orderly close lets librtmp talk to the server (unpublish, delete
  // the stream); after a failure the socket goes first, so that librtmp
  // cannot block on it again.
  if (!orderly) close_socket(l);
  RTMP_Close(r);
  // Does nothing to a socket that is already gone, but still resets the failure count.
  close_socket(l);
}

void rtmp_link_set_timeout(RtmpLink* l, int seconds) {
  // Stored even without a connection, so that the next connect uses it.
  l->link_timeout_s = seconds;
  if (!l->rtmp) return;
  l->rtmp->Link.timeout = seconds;
  if (rtmp_link_is_connected(l)) set_timeouts(l->rtmp->m_sb.sb_socket, seconds);
}

// ---- sending ---------------------------------------------------------------

int rtmp_link_send(RtmpLink* l, const unsigned char* data, size_t len, const char* who) {
  if (!rtmp_link_is_connected(l)) return -1;
  size_t left = len;
  while (left > 0) {
    const ssize_t n = send(l->rtmp->m_sb.sb_socket, data + (len - left), left, MSG_NOSIGNAL);
    if (n <= 0) {
      const int e = errno;
      printf("<librtmpsend>%s:send len=%d failed, ret=%d \n", who, static_cast<int>(left), static_cast<int>(n));
      fflush(stdout);
      if (++l->failures >= 4) {
        close_socket(l);
        errno = e;
        return -1;
      }
      if (n < 0 && e == EINTR) continue;
      RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)\n", who, e, static_cast<int>(left));
      errno = e;
      return -1;
    }
    l->failures = 0;
    l->bytes_sent += static_cast<uint32_t>(n);
    left -= static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

int rtmp_link_send_packet(RtmpLink* l, const RTMPPacket* p) {
  const iovec body = {p->m_body, p->m_nBodySize};
  return rtmp_link_send_message(l, p, &body, p->m_nBodySize ? 1 : 0);
}

int rtmp_link_send_message(RtmpLink* l, const RTMPPacket* p, const iovec* body, int pieces) {
  if (!rtmp_link_is_connected(l)) return 0;
  const uint32_t chunk = l->rtmp->m_outChunkSize > 0 ? static_cast<uint32_t>(l->rtmp->m_outChunkSize)
                                                     : static_cast<uint32_t>(RTMP_DEFAULT_CHUNKSIZE);
  const int csid = p->m_nChannel;
  if (csid < 2 || csid > 63) return 0;  // one-byte chunk basic headers only
  uint64_t size64 = 0;
  for (int i = 0; i < pieces; i++) size64 += body[i].iov_len;
  if (size64 > 0xFFFFFF) return 0;  // the message length field has 24 bits
  const uint32_t size = static_cast<uint32_t>(size64);
  const bool large = p->m_headerType == RTMP_PACKET_SIZE_LARGE;
  const uint32_t ts = large ? p->m_nTimeStamp : p->m_nTimeStamp - l->last_ts;
  const bool ext = ts >= 0xFFFFFF;

  // Message header of the first chunk, then a one-byte (plus the extended
  // time stamp) header in front of every further chunk.
  unsigned char head[16];
  size_t hl = 0;
  head[hl++] = static_cast<unsigned char>((large ? 0x00 : 0x40) | csid);
  put_be24(head + hl, ext ? 0xFFFFFF : ts);
  hl += 3;
  put_be24(head + hl, size);
  hl += 3;
  head[hl++] = p->m_packetType;
  if (large) {
    const uint32_t sid = static_cast<uint32_t>(p->m_nInfoField2);  // little-endian on the wire
    for (int i = 0; i < 4; i++) head[hl++] = static_cast<unsigned char>(sid >> (8 * i));
  }
  unsigned char cont[5] = {static_cast<unsigned char>(0xC0 | csid)};
  size_t cl = 1;
  if (ext) {
    put_be32(head + hl, ts);
    hl += 4;
    put_be32(cont + 1, ts);
    cl = 5;
  }
  // The whole chunk stream of the message is laid out in the link's buffer
  // and goes out in one send: a gather list of two entries a chunk costs the
  // kernel more than the copy.
  const uint32_t chunks = size == 0 ? 1 : (size + chunk - 1) / chunk;
  const size_t total = hl + size + (chunks - 1) * cl;
  if (l->out.size() < total) {
    try {
      l->out.resize(total);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  unsigned char* o = l->out.data();
  memcpy(o, head, hl);
  o += hl;
  int piece = 0;
  size_t used = 0;  // of the current piece
  for (uint32_t c = 0; c < chunks; c++) {
    if (c > 0) {
      memcpy(o, cont, cl);
      o += cl;
    }
    for (uint32_t want = size - c * chunk < chunk ? size - c * chunk : chunk; want > 0;) {
      if (used == body[piece].iov_len) {
        piece++;
        used = 0;
        continue;
      }
      const size_t n = std::min<size_t>(want, body[piece].iov_len - used);
      memcpy(o, static_cast<const unsigned char*>(body[piece].iov_base) + used, n);
      o += n;
      used += n;
      want -= static_cast<uint32_t>(n);
    }
  }
  if (rtmp_link_send(l, l->out.data(), total, "WriteN") < 0) return 0;
  if (p->m_packetType == RTMP_PACKET_TYPE_AUDIO || p->m_packetType == RTMP_PACKET_TYPE_VIDEO) {
    l->last_ts = p->m_nTimeStamp;
    l->media_started = true;
  }
  return 1;
}

int rtmp_link_send_chunk_size(RtmpLink* l, int size) {
  char body[4];
  put_be32(reinterpret_cast<unsigned char*>(body), static_cast<uint32_t>(size));
  RTMPPacket p{};
  p.m_headerType = RTMP_PACKET_SIZE_LARGE;
  p.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
  // Chunk stream 2 is the one RTMP reserves for protocol control messages.
  p.m_nChannel = 2;
  p.m_nBodySize = 4;
  p.m_body = body;
  if (!rtmp_link_send_packet(l, &p)) return 0;
  // Changed only once the message is out, so packets are cut to the new size only after the peer
  // has been sent it.
  l->rtmp->m_outChunkSize = size;
  return 1;
}
