#include "libsrc/tcp_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/env_setting.h"
#include "common/mono_clock.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/ring_wake.h"

namespace {

void* as_ret(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

}  // namespace

// The split keeps the nanosecond field below one second: 1500 ms becomes 1 s and 500000000 ns. A
// signal can end the sleep early, since the remainder is not slept again.
void qmn_sleep_ms(long ms) {
  const timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

int qmn_stream_listen(uint16_t port, int backlog) {
  UniqueFd lsock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lsock) {
    QMN_ERR("socket");
    return -1;
  }
  int on = 1;
  setsockopt(lsock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int buflen = 0;
  socklen_t l = sizeof buflen;
  getsockopt(lsock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, &l);
  buflen *= 2;
  setsockopt(lsock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, sizeof buflen);
  l = sizeof buflen;
  // Read back because the kernel may grant a size other than the one requested; the log shows the
  // effective value.
  getsockopt(lsock.get(), SOL_SOCKET, SO_SNDBUF, &buflen, &l);
  QMN_INFO("buflen=%d, port=%hu\n", buflen, port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(lsock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    QMN_ERR("bind failed");
    return -1;
  }
  if (listen(lsock.get(), backlog) < 0) {
    QMN_ERR("listen failed");
    return -1;
  }
  return lsock.release();
}

int qmn_stream_accept(int lsock, sockaddr_in* from) {
  pollfd pfd = {lsock, POLLIN, 0};
  // The timeout returns control to the accept loop, so a raised quit flag is noticed within about
  // two seconds even when no client connects.
  if (poll(&pfd, 1, 2000) != 1) return -1;
  socklen_t fl = sizeof *from;
  int fd = accept4(lsock, reinterpret_cast<sockaddr*>(from), &fl, SOCK_CLOEXEC);
  if (fd < 0) {
    perror("accept failed");
    if (errno != EAGAIN && errno != 0) QMN_ERR("accept failed errno=%d ", errno);
  }
  return fd;
}

uint16_t qmn_stream_port(uint16_t configured) {
  return configured <= 1024 ? static_cast<uint16_t>(QMN_TCP_DEFAULT_PORT) : configured;
}

int qmn_stall_timeout_s() { return qel_env_int("QEL_STREAM_STALL_TIMEOUT", 1, 3600, QMN_STALL_DEFAULT_S); }

void qmn_stall_start(StreamStall* st, int limit_s) {
  *st = StreamStall{};
  st->limit_ms = limit_s * 1000;
  st->progress_ms = st->looked_ms = qel_mono_ms();
}

bool qmn_stall_check(StreamStall* st, int sock) {
  if (st->stalled) return true;
  const int64_t now = qel_mono_ms();
  st->looked_ms = now;
  int queued = 0;
  // Without the queue's size every accepted byte counts as taken.
  if (ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const uint64_t waiting = static_cast<uint64_t>(queued) < st->sent ? static_cast<uint64_t>(queued) : st->sent;
  const uint64_t taken = st->sent - waiting;
  if (waiting == 0 || taken > st->taken) {
    st->taken = taken;
    st->progress_ms = now;
    return false;
  }
  st->stalled = now - st->progress_ms >= st->limit_ms;
  if (st->stalled) {
    // Its connection is reset when it is closed: the bytes queued for it are
    // thrown away instead of being offered to it by the system for minutes.
    const linger reset = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return st->stalled;
}

ssize_t qmn_send_watched(int sock, const unsigned char* p, size_t n, int flags, StreamStall* st,
                         int first_byte_ms) {
  size_t done = 0;
  const int64_t start = qel_mono_ms();
  // A look before the bytes go out, unless one was just made: after a time
  // with nothing to send (a client that had taken everything waits for no
  // data), the clock starts again from now, not from the last look.
  if (start - st->looked_ms >= QMN_STALL_LOOK_MS && qmn_stall_check(st, sock)) return 0;
  while (done < n && !st->stalled) {
    const ssize_t r = send(sock, p + done, n - done, flags | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      st->sent += static_cast<uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (qmn_stall_check(st, sock)) break;
    // Waits for room, looking now and then at what the client has taken
    // (the socket reports room only once a good part of its queue is free).
    const int64_t now = qel_mono_ms();
    int64_t wait = st->progress_ms + st->limit_ms - now;
    if (first_byte_ms >= 0 && done == 0) {
      const int64_t left = start + first_byte_ms - now;
      if (left <= 0) break;
      if (left < wait) wait = left;
    }
    if (wait > QMN_STALL_LOOK_MS) wait = QMN_STALL_LOOK_MS;
    pollfd pfd = {sock, POLLOUT, 0};
    poll(&pfd, 1, wait > 0 ? static_cast<int>(wait) : 1);
  }
  return static_cast<ssize_t>(done);
}

ssize_t send_package(int sock, const unsigned char* buf, size_t len, int flags, StreamStall* stall) {
  if (sock < 0 || !buf || len == 0) {
    QMN_DEBUG("tcp: send_package params invalid, sockfd=%d, buf=%p, len=%u\n", sock,
              static_cast<const void*>(buf), static_cast<unsigned>(len));
    return -2;
  }
  size_t sent = 0;
  while (sent < len) {
    const size_t piece = len - sent < size_t{QMN_TCP_PIECE} ? len - sent : size_t{QMN_TCP_PIECE};
    ssize_t r;
    if (stall) {
      r = qmn_send_watched(sock, buf + sent, piece, flags, stall, -1);
      if (r >= 0) {
        sent += static_cast<size_t>(r);
        if (stall->stalled) break;
        continue;
      }
    } else {
      r = send(sock, buf + sent, piece, flags);
    }
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      QMN_ERR("send_package(size=%d) failed, retlen=%d,error=%d ", static_cast<int>(piece), static_cast<int>(r),
              errno);
      break;
    }
    sent += static_cast<size_t>(r);  // a partial send goes on with the remainder
  }
  return static_cast<ssize_t>(sent);
}

int qmn_send_held_frame(int sock, Qel_Ring_Buffer* ring, const Qel_Ring_Held* held, unsigned char* piece,
                        const char* who, StreamStall* stall) {
  for (int off = 0; off < held->len;) {
    const int n = qel_ring_buffer_copy_held(ring, held, off, piece);
    if (n <= 0) {
      printf("<w>%s: connfd[%d] frame overtaken by the writer after %d of %d bytes, rest dropped\n", who, sock,
             off, held->len);
      fflush(stdout);
      return 0;
    }
    if (send_package(sock, piece, static_cast<size_t>(n), MSG_NOSIGNAL, stall) < n || (stall && stall->stalled))
      return -1;
    off += n;
  }
  return 1;
}

void* sendThread(void* arg) {
  auto* s = static_cast<send_env_array*>(arg);
  if (!s->mutex || s->sock < 0) return as_ret(0);
  const int sock = s->sock;
  qel_ring_buffer_regthread(s->ring, s->index);
  // With nothing to send the thread sleeps until the writer's next frame or
  // the client's hang-up; the plain 5-ms poll only where the wake is missing.
  RingFrameWait frames(s->ring);
  StreamStall stall;
  qmn_stall_start(&stall, s->stall_s);
  unsigned char piece[QMN_TCP_PIECE];
  while (!s->quit_flag->load(std::memory_order_relaxed)) {
    Qel_Ring_Held held;
    if (qel_ring_buffer_send_held(s->ring, &held, s->index)) {
      if (held.len <= 0) continue;
      if (qmn_send_held_frame(sock, s->ring, &held, piece, "tcp", &stall) < 0) {
        // A client that takes nothing gives its place to the next one.
        if (stall.stalled) QMN_WARN("tcp: connfd[%d] has taken no data for %d s, dropped\n", sock, s->stall_s);
        else QMN_ERR("tcp:send error so break");
        break;
      }
      continue;
    }
    frames.wait(5000, sock);
    char junk[2];
    ssize_t r = recv(sock, junk, sizeof junk, MSG_DONTWAIT);
    if (r == 0) {
      QMN_INFO("Client has been closed");
      break;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      QMN_DEBUG("<w>connfd[%d] recv failed[%d]:%s\n", sock, errno, strerror(errno));
      break;
    }
  }
  int left;
  {
    ScopedLock lock(s->mutex);
    // The socket is closed here only, by its own thread; the listener only
    // shuts it down, so the number is never reused under a running send.
    if (s->sock >= 0) {
      close(s->sock);
      s->sock = -1;
      ScopedLock obj(s->obj_mutex);
      (*s->conn_counter)--;
    }
    left = *s->conn_counter;
  }
  frames.detach();
  qel_ring_buffer_unregthread(s->ring, s->index);
  QMN_DEBUG("tcp: conn_server.connfd[%d] = %d disconnect, <conn_num>=%d\n", s->index, sock, left);
  return as_ret(0);
}

namespace {

// The listener's client slots and their mutex; every client thread started
// on a slot is joined before the slots go.
struct TcpSlots {
  send_env_array slot[QMN_TCP_CLIENTS];
  pthread_mutex_t mutex;

  TcpSlots() {
    for (int i = 0; i < QMN_TCP_CLIENTS; i++) {
      slot[i] = send_env_array{};
      // 0 is a valid descriptor, so a zeroed slot would look taken.
      slot[i].sock = -1;
    }
  }
  // Shuts down every open client connection and joins every client thread.
  void finish() {
    {
      // Holding the mutex keeps a client from closing its descriptor between the test and the
      // shutdown.
      ScopedLock lock(&mutex);
      for (auto& s : slot)
        if (s.sock >= 0) shutdown(s.sock, SHUT_RDWR);
    }
    // Joined without the mutex, since an ending client needs it to close its socket; holding it
    // here would deadlock.
    for (auto& s : slot) join(s);
  }
  static void join(send_env_array& s) {
    if (!s.joinable) return;
    pthread_join(s.thread, nullptr);
    s.joinable = false;
  }
};

// Signals the same handshake as a successful start, so the starter is not left waiting, and raises
// the shared quit flag.
void tcp_listen_fail(const TcpEnv& env) {
  qmn_handshake_signal(env.mutex, env.cond, env.ready);
  env.quit_flag->store(1);
}

}  // namespace

void* qmn_tcpThrFxn(void* arg) {
  const TcpEnv env = *static_cast<TcpEnv*>(arg);
  std::unique_ptr<TcpSlots> slots(new (std::nothrow) TcpSlots);
  if (!slots) {
    QMN_ERR("alloc memery for send_env_array failed");
    tcp_listen_fail(env);
    return as_ret(-1);
  }
  if (pthread_mutex_init(&slots->mutex, nullptr) != 0) {
    QMN_ERR("init mutex for tcpsender failed");
    tcp_listen_fail(env);
    return as_ret(-1);
  }
  signal(SIGPIPE, SIG_IGN);
  const uint16_t port = qmn_stream_port(env.port);
  const int stall_s = qmn_stall_timeout_s();

  UniqueFd lsock(qmn_stream_listen(port, QMN_TCP_CLIENTS));
  if (!lsock) {
    pthread_mutex_destroy(&slots->mutex);
    tcp_listen_fail(env);
    return as_ret(-1);
  }
  QMN_DEBUG("2.listen before cond_broadcast");
  qmn_handshake_signal(env.mutex, env.cond, env.ready);
  QMN_DEBUG("3.listen after cond_broadcast");
  QMN_DEBUG("quit_flag[%p]=%d\n", static_cast<void*>(env.quit_flag), env.quit_flag->load());
  QMN_INFO("tcp: Accepting connections...");

  while (!env.quit_flag->load(std::memory_order_relaxed)) {
    sockaddr_in from{};
    UniqueFd conn(qmn_stream_accept(lsock.get(), &from));
    if (!conn) continue;
    int i = 0, count = 0, sock = conn.get();
    {
      ScopedLock lock(&slots->mutex);
      while (i < QMN_TCP_CLIENTS && slots->slot[i].sock >= 0) i++;
      if (i < QMN_TCP_CLIENTS) {
        send_env_array& s = slots->slot[i];
        TcpSlots::join(s);  // the slot's previous client has ended: collect its thread
        s.index = i;
        s.sock = sock;
        s.ring = env.ring;
        s.quit_flag = env.quit_flag;
        s.mutex = &slots->mutex;
        s.conn_counter = env.conn_counter;
        s.obj_mutex = env.obj_mutex;
        s.stall_s = stall_s;
        // The slot mutex is held until the counter is raised, so the client
        // cannot end and lower it first.
        if (pthread_create(&s.thread, nullptr, sendThread, &s) != 0) {
          QMN_ERR("tcp: Failed to create sendThread");
          s.sock = -1;  // conn closes the connection
          continue;
        }
        s.joinable = true;
        conn.release();
        ScopedLock obj(env.obj_mutex);
        count = ++*env.conn_counter;
      }
    }
    if (i == QMN_TCP_CLIENTS) {
      QMN_INFO("tcp: already %d connections\n", QMN_TCP_CLIENTS);
      conn.reset();
      qmn_sleep_ms(1000);
      continue;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    QMN_INFO("tcp:Received from %s at PORT %d, send_env_array[%d].sock=%d, <conn_num>=%d\n", text,
             ntohs(from.sin_port), i, sock, count);
  }
  QMN_DEBUG("Listen Thread Cleanup");
  env.quit_flag->store(1);
  lsock.reset();
  slots->finish();
  pthread_mutex_destroy(&slots->mutex);
  QMN_DEBUG("Listen Thread Return");
  return as_ret(0);
}
