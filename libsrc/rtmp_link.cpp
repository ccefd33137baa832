/*
 * Opens, closes and writes to an RTMP connection whose protocol state is kept by librtmp.
 * Connecting makes the TCP socket here, under a deadline, and then hands it to librtmp for the
 * handshake. Outgoing packets are cut into chunks and written as one gather list by
 * rtmp_link_send, which also counts bytes and consecutive failures in the link. The link keeps the
 * time stamp of the last audio or video packet as the base for the next delta. librtmp's log
 * output passes through a callback that masks the registered secrets before printing.
 */
#include "libsrc/rtmp_link.h"

#include <fcntl.h>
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
  // The old socket has to be closed first, because its descriptor is overwritten below.
  if (RTMP_IsConnected(r)) rtmp_link_close(l, false);
  l->failures = 0;
  l->media_started = false;
  // A new connection has no earlier packet, so deltas count from 0 again.
  l->last_ts = 0;

  std::string host(r->Link.hostname.av_val ? r->Link.hostname.av_val : "", r->Link.hostname.av_len);
  char port[8];
  // 1935 is RTMP's standard port, used when the URL gave none.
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
  // One deadline covers all addresses: with a limit of 10 s, a first address that fails after 4 s
  // leaves 6 s for the others. The name lookup above is not counted.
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
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  r->m_sb.sb_socket = fd;
  // Drops input still buffered from an earlier connection, which the handshake would otherwise
  // read as the new server's.
  r->m_sb.sb_size = 0;
  r->m_sb.sb_timedout = 0;
  r->m_pausing = 0;
  r->m_fDuration = 0.0;
  r->m_bSendCounter = 1;
  r->Link.timeout = l->link_timeout_s;
  // Does the RTMP handshake and sends the connect request on the socket installed above.
  if (!RTMP_Connect1(r, nullptr)) {
    rtmp_link_close(l, false);
    return 0;
  }
  return 1;
}

void rtmp_link_connected(RtmpLink* l) {
  // Adds what librtmp wrote by itself, which rtmp_link_send never saw. Call it once per connection
  // and before the first rtmp_link_send, or bytes are counted twice.
  if (rtmp_link_is_connected(l)) l->bytes_sent += kernel_bytes_written(l->rtmp->m_sb.sb_socket);
}

bool rtmp_link_is_connected(const RtmpLink* l) { return l->rtmp && l->rtmp->m_sb.sb_socket >= 0; }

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

int rtmp_link_send(RtmpLink* l, const iovec* iov_in, int iovcnt, const char* who) {
  if (!rtmp_link_is_connected(l)) return -1;
  size_t total = 0;
  for (int i = 0; i < iovcnt; i++) total += iov_in[i].iov_len;
  // A private copy, because partial sends move the base pointers and lengths forward.
  std::vector<iovec> iov(iov_in, iov_in + iovcnt);
  size_t first = 0;
  size_t left = total;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = iov.size() - first;
    // sendmsg refuses longer lists; the remaining entries go out on the next pass.
    if (m.msg_iovlen > IOV_MAX) m.msg_iovlen = IOV_MAX;
    ssize_t n = sendmsg(l->rtmp->m_sb.sb_socket, &m, MSG_NOSIGNAL);
    if (n <= 0) {
      const int e = errno;
      printf("<librtmpsend>%s:send len=%d failed, ret=%d \n", who, static_cast<int>(left), static_cast<int>(n));
      fflush(stdout);
      // Counts failures in a row, across calls too, since any successful send resets it. The
      // fourth closes the socket; before that an interrupted send is retried and other errors
      // return with the socket open.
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
    size_t done = static_cast<size_t>(n);
    // Finds where to resume: with parts of 12 and 128 bytes and 50 sent, the first part is
    // finished and the second continues at offset 38 with 90 bytes left.
    while (done > 0 && first < iov.size()) {
      if (done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        first++;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
        done = 0;
      }
    }
  }
  return static_cast<int>(total);
}

int rtmp_link_send_packet(RtmpLink* l, const RTMPPacket* p) {
  if (!rtmp_link_is_connected(l)) return 0;
  const int chunk = l->rtmp->m_outChunkSize > 0 ? l->rtmp->m_outChunkSize : RTMP_DEFAULT_CHUNKSIZE;
  const int csid = p->m_nChannel;
  if (csid < 2 || csid > 63) return 0;  // one-byte chunk basic headers only
  const bool large = p->m_headerType == RTMP_PACKET_SIZE_LARGE;
  // A large header carries the absolute time, any other the distance to the last media packet:
  // 1040 after 1000 sends 40.
  const uint32_t ts = large ? p->m_nTimeStamp : p->m_nTimeStamp - l->last_ts;
  // The header field has 24 bits; 0xFFFFFF in it announces that the full 32-bit value follows.
  const bool ext = ts >= 0xFFFFFF;

  // Message header of the first chunk, then a one-byte (plus the extended
  // time stamp) header in front of every further chunk.
  unsigned char head[16];
  // The longest header is 1 + 3 + 3 + 1 + 4 + 4 = 16 bytes, exactly the size of head.
  int hl = 0;
  // The top two bits give the header format, the rest the chunk stream: for stream 4 this is 0x04
  // or 0x44, and 0xC4 in front of further chunks.
  head[hl++] = static_cast<unsigned char>((large ? 0x00 : 0x40) | csid);
  put_be24(head + hl, ext ? 0xFFFFFF : ts);
  hl += 3;
  put_be24(head + hl, p->m_nBodySize);
  hl += 3;
  head[hl++] = p->m_packetType;
  if (large) {
    const uint32_t sid = static_cast<uint32_t>(p->m_nInfoField2);  // little-endian on the wire
    for (int i = 0; i < 4; i++) head[hl++] = static_cast<unsigned char>(sid >> (8 * i));
  }
  unsigned char cont[5] = {static_cast<unsigned char>(0xC0 | csid)};
  int cl = 1;
  if (ext) {
    put_be32(head + hl, ts);
    hl += 4;
    put_be32(cont + 1, ts);
    cl = 5;
  }
  const uint32_t size = p->m_nBodySize;
  // Rounds up: 300 bytes in chunks of 128 give 3, the last holding 44. An empty body still needs
  // one chunk to carry the header.
  const int chunks = size == 0 ? 1 : static_cast<int>((size + chunk - 1) / chunk);
  std::vector<iovec> iov;
  iov.reserve(2 * chunks);
  iov.push_back({head, static_cast<size_t>(hl)});
  for (int c = 0; c < chunks; c++) {
    // Every continuation entry points at the same bytes. Headers and body are not copied, so they
    // must stay valid until the send returns.
    if (c > 0) iov.push_back({cont, static_cast<size_t>(cl)});
    const uint32_t off = static_cast<uint32_t>(c) * chunk;
    const uint32_t n = size - off < static_cast<uint32_t>(chunk) ? size - off : chunk;
    if (n) iov.push_back({p->m_body + off, n});
  }
  if (rtmp_link_send(l, iov.data(), static_cast<int>(iov.size()), "WriteN") < 0) return 0;
  if (p->m_packetType == RTMP_PACKET_TYPE_AUDIO || p->m_packetType == RTMP_PACKET_TYPE_VIDEO) {
    // Updated only after a successful send and only for media, so control packets do not shift the
    // base of the next delta.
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
