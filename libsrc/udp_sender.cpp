#include "common/scoped_lock.h"
#include "libsrc/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/unique_fd.h"
#include "libsrc/frame_ring.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/ring_wake.h"

uint32_t qmn_monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

std::atomic<qmn_clock_fxn> qmn_clock{qmn_monotonic_seconds};

namespace {

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_us(long us) {
  timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

// Empties the four tables; a fixed destination is set again by socketInit.
// The caller holds the object mutex.
void clear_tables(conn_client* c) {
  ScopedLock lock(&c->mutex);
  memset(c->port_table, 0, sizeof(uint16_t) * c->size);
  memset(c->dstaddr_table, 0, sizeof(sockaddr_in) * c->size);
  memset(c->flag_table, 0, c->size);
  memset(c->time_table, 0, sizeof(uint32_t) * c->size);
  *c->conn_counter = 0;
}

// Sends one frame as datagrams of 7 TS packets to every live destination.
// Each batch of datagrams is first copied out of the ring with the
// held-frame copy, so that bytes the writer has reached while a send was
// blocked or failing never go out: an overtaken frame is abandoned at the
// batch's first datagram.
class FrameSender {
 public:
  explicit FrameSender(std::atomic<int>* quit) : quit_(quit) {}

  // False when the frame was overtaken and its rest abandoned.
  bool send(int sock, const Qel_Ring_Buffer* ring, const Qel_Ring_Held& held, const sockaddr_in* dst, int ndst) {
    if (ndst <= 0) return true;
    const int len = held.len;
    const int datagrams = (len + QMN_UDP_DATAGRAM - 1) / QMN_UDP_DATAGRAM;
    bool paused = false;
    // The first datagrams of a frame go out in batches; each later one after a
    // short pause, so that large key frames do not flood the interface.
    int d = 0;
    while (d < datagrams) {
      int batch_end = datagrams;
      if (d >= QMN_UDP_UNPACED_DATAGRAMS) {
        if (quit_->load(std::memory_order_relaxed)) return true;
        sleep_us(QMN_UDP_PACE_US);
        batch_end = d + 1;
      } else if (batch_end > QMN_UDP_UNPACED_DATAGRAMS) {
        batch_end = QMN_UDP_UNPACED_DATAGRAMS;
      }
      const int per_batch = gso_ ? kGsoDatagrams : kBatchDatagrams;
      for (int b = d; b < batch_end; b += per_batch) {
        const int e = b + per_batch < batch_end ? b + per_batch : batch_end;
        const int off = b * QMN_UDP_DATAGRAM;
        const int n = (e * QMN_UDP_DATAGRAM < len ? e * QMN_UDP_DATAGRAM : len) - off;
        if (!stage(ring, held, off, n)) {
          printf("<w>udp: frame overtaken by the writer after %d of %d bytes, rest dropped\n", off, len);
          fflush(stdout);
          return false;
        }
        if (send_batch(sock, n, dst, ndst) && !paused) {
          // No destination took a datagram: the network is failing; back off
          // once for this frame.
          paused = true;
          sleep_us(QMN_UDP_FAIL_PAUSE_MS * 1000L);
        }
      }
      d = batch_end;
    }
    return true;
  }

 private:
  // kGsoDatagrams: the most datagrams one segmented message may carry.
  enum { kBatchDatagrams = 16, kMaxMsgs = kBatchDatagrams * QMN_UDP_MAX_CONN, kGsoDatagrams = 48 };
  static_assert(kGsoDatagrams * QMN_UDP_DATAGRAM <= 65507, "a segmented message fits one UDP length");
  static_assert(kGsoDatagrams >= kBatchDatagrams, "the stage holds either batch");

  // Copies n bytes of the held frame from off into the stage, piece by
  // piece (the last piece may take more, up to the frame's end); false when
  // the writer has reached the frame.
  bool stage(const Qel_Ring_Buffer* ring, const Qel_Ring_Held& held, int off, int n) {
    for (int done = 0; done < n;) {
      const int r = qel_ring_buffer_copy_held(ring, &held, off + done, stage_ + done);
      if (r <= 0) return false;
      done += r;
    }
    return true;
  }

  // Sends the staged n bytes, cut into datagrams, to every destination,
  // datagram by datagram in entry order. A failed send is reported (at most
  // once a second) and the other destinations still get the datagram. Gives
  // true when some datagram reached no destination.
  bool send_batch(int sock, int bytes, const sockaddr_in* dst, int ndst) {
    const int count = (bytes + QMN_UDP_DATAGRAM - 1) / QMN_UDP_DATAGRAM;
    if (gso_ && count > 1) {
      const int r = send_segmented(sock, bytes, dst, ndst);
      if (r >= 0) return r != 0;
      gso_ = false;  // the system cannot: datagram by datagram from now on
      QMN_DEBUG("udp: no segmentation offload (%s), sending datagram by datagram\n", strerror(errno));
    }
    // Without segmentation a batch holds at most kBatchDatagrams; a larger
    // one (staged while segmentation was still on) goes out in parts.
    bool missed = false;
    for (int first = 0; first < count; first += kBatchDatagrams) {
      const int last = first + kBatchDatagrams < count ? first + kBatchDatagrams : count;
      missed |= send_datagrams(sock, bytes, first, last, dst, ndst);
    }
    return missed;
  }

  // Datagrams [b, e) of the stage, each to every destination.
  bool send_datagrams(int sock, int bytes, int b, int e, const sockaddr_in* dst, int ndst) {
    int n = 0;
    for (int d = b; d < e; d++) {
      const int off = d * QMN_UDP_DATAGRAM;
      const int sz = bytes - off < QMN_UDP_DATAGRAM ? bytes - off : QMN_UDP_DATAGRAM;
      for (int k = 0; k < ndst; k++, n++) {
        iov_[n].iov_base = stage_ + off;
        iov_[n].iov_len = static_cast<size_t>(sz);
        msgs_[n] = mmsghdr{};
        msgs_[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&dst[k]);
        msgs_[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs_[n].msg_hdr.msg_iov = &iov_[n];
        msgs_[n].msg_hdr.msg_iovlen = 1;
      }
    }
    bool taken[kBatchDatagrams] = {};
    int i = 0;
    while (i < n) {
      int r = sendmmsg(sock, msgs_ + i, static_cast<unsigned>(n - i), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        report(r);
        i++;  // this destination misses the datagram; go on with the next one
        continue;
      }
      for (int j = i; j < i + r; j++) {
        if (msgs_[j].msg_len == iov_[j].iov_len)
          taken[(j / ndst)] = true;
        else
          report(static_cast<int>(msgs_[j].msg_len));
      }
      i += r;
    }
    for (int d = 0; d < e - b; d++)
      if (!taken[d]) return true;
    return false;
  }

  // The staged bytes are consecutive bytes of the frame: each destination
  // gets them as one message that the system cuts into datagrams of 1316
  // bytes (the last one shorter), the same datagrams as one by one, for the
  // cost of one. Gives 1 when some datagram reached no destination, 0 when
  // all did, -1 when the system offers no such cutting (errno says why).
  int send_segmented(int sock, int bytes, const sockaddr_in* dst, int ndst) {
    for (int k = 0; k < ndst; k++) {
      iov_[k].iov_base = stage_;
      iov_[k].iov_len = static_cast<size_t>(bytes);
      msgs_[k] = mmsghdr{};
      msghdr& h = msgs_[k].msg_hdr;
      h.msg_name = const_cast<sockaddr_in*>(&dst[k]);
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &iov_[k];
      h.msg_iovlen = 1;
      h.msg_control = gso_control_[k];
      h.msg_controllen = sizeof gso_control_[k];
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = QMN_UDP_DATAGRAM;
      memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    int missed = 0;  // destinations that did not take the datagrams
    int i = 0;
    while (i < ndst) {
      int r = sendmmsg(sock, msgs_ + i, static_cast<unsigned>(ndst - i), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (i == 0 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
          return -1;
        report(r);
        missed++;
        i++;
        continue;
      }
      for (int j = i; j < i + r; j++) {
        if (msgs_[j].msg_len != iov_[j].iov_len) {
          report(static_cast<int>(msgs_[j].msg_len));
          missed++;
        }
      }
      i += r;
    }
    return missed == ndst ? 1 : 0;
  }

  void report(int sent) {
    const int64_t now = monotonic_ms();
    suppressed_++;
    if (last_report_ms_ != 0 && now - last_report_ms_ < 1000) return;
    last_report_ms_ = now;
    char et[128];
    const char* text = strerror_r(errno, et, sizeof et);
    QMN_ERR("udp send error! bytesSent = %d, %s\n", sent, text);
    if (suppressed_ > 1) QMN_DEBUG("%d failed sends since the last report\n", suppressed_);
    suppressed_ = 0;
  }

  std::atomic<int>* quit_;
  bool gso_ = true;  // the system cuts segmented messages into datagrams
  alignas(cmsghdr) unsigned char gso_control_[QMN_UDP_MAX_CONN][CMSG_SPACE(sizeof(uint16_t))];
  // A batch, and room for the most the last copy into it may take.
  unsigned char stage_[kGsoDatagrams * QMN_UDP_DATAGRAM + QEL_RING_PIECE];
  mmsghdr msgs_[kMaxMsgs];
  iovec iov_[kMaxMsgs];
  int64_t last_report_ms_ = 0;
  int suppressed_ = 0;
};

}  // namespace

int qmn_udp_classify(const char* ip, in_addr* addr, bool* parsed) {
  char text[16] = {};
  memcpy(text, ip, strnlen(ip, 15));
  in_addr a{};
  bool ok = inet_pton(AF_INET, text, &a) == 1;
  if (!ok) a.s_addr = htonl(INADDR_BROADCAST);
  if (addr) *addr = a;
  if (parsed) *parsed = ok;
  const uint32_t h = ntohl(a.s_addr);
  const unsigned first = h >> 24, last = h & 0xFF;
  const bool multicast = first >= 224 && first <= 239;
  if (last == 255 && !multicast) return QEL_MMNP_NET_BROADCAST;
  if (multicast) return QEL_MMNP_NET_MULTICAST;
  if (h == 0) return QEL_MMNP_NET_NOCAST;
  return QEL_MMNP_NET_UNICAST;
}

int socketInit(conn_client* c) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return -1;
  int buflen = 0;
  socklen_t sl = sizeof buflen;
  getsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, &sl);
  buflen *= 4;
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, sizeof buflen);
  sl = sizeof buflen;
  getsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, &sl);
  printf("udp socket buflen = %d\n", buflen);

  char text[16] = {};
  memcpy(text, c->ip, strnlen(c->ip, 15));
  in_addr addr;
  bool parsed;
  const int kind = qmn_udp_classify(text, &addr, &parsed);
  if (!parsed) QMN_WARN("destination \"%s\" is no IPv4 address, broadcasting to 255.255.255.255\n", text);
  switch (kind) {
    case QEL_MMNP_NET_BROADCAST: {
      int on = 1;
      if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) QMN_ERR("SO_BROADCAST");
      printf("broadcast ip addr select : %s\n", text);
      break;
    }
    case QEL_MMNP_NET_MULTICAST: {
      unsigned char loop = 0, ttl = QMN_UDP_MCAST_TTL;
      if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
        QMN_ERR("IP_MULTICAST_LOOP");
      if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) QMN_ERR("IP_MULTICAST_TTL");
      printf("multicast ip addr select : %s\n", text);
      break;
    }
    case QEL_MMNP_NET_NOCAST:
      printf("nocast ip addr select : %s\n", text);
      break;
    default:
      printf("unicast ip addr select : %s\n", text);
      break;
  }
  fflush(stdout);
  __atomic_store_n(c->network_type, kind, __ATOMIC_RELAXED);
  if (kind != QEL_MMNP_NET_NOCAST) {
    ScopedLock lock(&c->mutex);
    *c->conn_counter = 1;
    c->dstaddr_table[0] = sockaddr_in{};
    c->dstaddr_table[0].sin_family = AF_INET;
    c->dstaddr_table[0].sin_port = htons(*c->udp_port);
    c->dstaddr_table[0].sin_addr = addr;
    c->flag_table[0] = 1;
  }
  return sock.release();
}

void* qmn_udpThrFxn(void* arg) {
  const UdpEnv env = *static_cast<UdpEnv*>(arg);
  conn_client* c = env.client;
  char cur_ip[16] = {};
  uint16_t cur_port = 0;
  UniqueFd sock;
  bool want_socket = false;  // a destination is set, so a socket should exist
  bool setup_failed_logged = false;
  int64_t last_setup_ms = 0;
  FrameSender sender(env.quit_flag);
  sockaddr_in live[QMN_UDP_MAX_CONN];

  qel_ring_buffer_regthread(env.ring, 0);
  RingFrameWait frames(env.ring);
  qmn_handshake_signal(env.mutex, env.cond, env.ready);
  QMN_INFO("udp: before main loop!");

  while (!env.quit_flag->load(std::memory_order_relaxed)) {
    {
      ScopedLock lock(env.obj_mutex);
      if (memcmp(c->ip, cur_ip, sizeof cur_ip) != 0 || *c->udp_port != cur_port) {
        char ip[16] = {};
        memcpy(ip, c->ip, strnlen(c->ip, 15));
        QMN_DEBUG("Change dst_addr from [%s:%hu] to [%s:%hu]\n", cur_ip, cur_port, ip, *c->udp_port);
        clear_tables(c);
        sock.reset();
        memcpy(cur_ip, c->ip, sizeof cur_ip);
        cur_port = *c->udp_port;
        want_socket = true;
        last_setup_ms = 0;
        setup_failed_logged = false;
      }
      // Without a socket nothing is sent; the set-up is tried again about
      // once a second and its failure reported once.
      const int64_t now = monotonic_ms();
      if (want_socket && !sock && (last_setup_ms == 0 || now - last_setup_ms >= 1000)) {
        last_setup_ms = now;
        sock.reset(socketInit(c));
        if (!sock && !setup_failed_logged) {
          QMN_ERR("udp socket set-up failed, retrying every second");
          setup_failed_logged = true;
        } else if (sock) {
          setup_failed_logged = false;
        }
      }
    }
    Qel_Ring_Held held;
    if (!qel_ring_buffer_send_held(env.ring, &held, 0)) {
      frames.wait(5000);
      continue;
    }
    if (held.len <= 0 || !sock) continue;
    int n = 0;
    {
      ScopedLock lock(&c->mutex);
      for (int i = 0; i < c->size; i++)
        if (c->flag_table[i]) live[n++] = c->dstaddr_table[i];
    }
    sender.send(sock.get(), env.ring, held, live, n);
  }
  QMN_DEBUG("UDP Thread Cleanup");
  env.quit_flag->store(1);
  frames.detach();
  qel_ring_buffer_unregthread(env.ring, 0);
  return reinterpret_cast<void*>(static_cast<intptr_t>(0));
}
