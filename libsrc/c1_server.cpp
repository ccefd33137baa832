#include "libsrc/c1_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/env_setting.h"
#include "common/mono_clock.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "libsrc/frame_pack.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/ring_wake.h"
#include "libsrc/tcp_server.h"

namespace {

// The int is widened to pointer size first, so -1 keeps its sign and comes out of pthread_join as
// (void*)-1.
void* as_ret(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// Whole seconds, rounded down: 1999 ms gives 1. The idle check and the message handler both take
// their time from here, so their values can be compared.
int64_t now_s() { return qel_mono_ms() / 1000; }

}  // namespace

int c1_login_timeout_s() { return qel_env_int("QEL_C1_LOGIN_TIMEOUT", 1, 3600, C1_LOGIN_DEFAULT_S); }

namespace {

// A relaxed load is enough, because the flag only asks loops to end and no other data is read on
// the strength of it.
bool stopped(const C1Service* c) { return c->quit_flag->load(std::memory_order_relaxed) != 0; }

// How long a chunk may wait for the client to take any of it before it is
// dropped (the rest of its frame with it).
constexpr int kChunkWaitMs = 3000;

// Sends one chunk whole. 1 sent; 0 nothing of it went out within the chunk
// wait (the caller drops what it was sending and goes on); -1 the connection
// failed or the client has taken no data for the stall time.
int send_whole(int sock, const unsigned char* p, size_t n, StreamStall* stall) {
  const ssize_t r = qmn_send_watched(sock, p, n, MSG_NOSIGNAL, stall, kChunkWaitMs);
  if (r == static_cast<ssize_t>(n)) return 1;
  if (r >= 0 && stall->stalled) {
    QMN_WARN("c1: connfd[%d] has taken no data for %d s, dropped\n", sock, stall->limit_ms / 1000);
    return -1;
  }
  if (r == 0) errno = EAGAIN;
  QMN_ERR("c1 senddataFunc()  send(%d) error=%d!! \n", sock, errno);
  return r == 0 ? 0 : -1;
}

// Reads four bytes as little-endian whatever the host order or the alignment of p: 00 10 00 00
// gives 4096.
inline uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Sends one held frame of c1 chunks, each chunk whole from checked copies.
// An overtaken frame, or one whose next chunk nothing of went out before the
// chunk wait, is dropped from that chunk on: 1 sent, 0 dropped, -1 the
// connection failed or the client stalled.
int send_held_chunks(int sock, Qel_Ring_Buffer* ring, const Qel_Ring_Held* held, unsigned char* stage,
                     StreamStall* stall) {
  int have = 0, off = 0;
  while (off < held->len || have > 0) {
    int chunk = 0;
    if (have >= QEL_C1_HEADER) {
      const uint32_t body = get_u32(stage + 4);
      if (stage[0] != 0xBC || body > QEL_C1_CHUNK - QEL_C1_HEADER) {
        QMN_WARN("c1: connfd[%d] frame without a chunk header, rest dropped\n", sock);
        return 0;
      }
      chunk = QEL_C1_HEADER + static_cast<int>(body);
    }
    if ((chunk == 0 || have < chunk) && off < held->len) {
      const int n = qel_ring_buffer_copy_held(ring, held, off, stage + have);
      if (n <= 0) {
        printf("<w>c1: connfd[%d] frame overtaken by the writer after %d of %d bytes, rest dropped\n", sock, off,
               held->len);
        fflush(stdout);
        return 0;
      }
      have += n;
      off += n;
      continue;
    }
    if (chunk == 0 || have < chunk) {
      QMN_WARN("c1: connfd[%d] frame ends inside a chunk, rest dropped\n", sock);
      return 0;
    }
    const int r = send_whole(sock, stage, static_cast<size_t>(chunk), stall);
    if (r <= 0) return r;
    memmove(stage, stage + chunk, static_cast<size_t>(have - chunk));
    have -= chunk;
  }
  return 1;
}

// The session's command connection still open, with the session it had.
bool mother_open(const service_env_array* e) {
  // Read without the table mutex through atomics. A change just after the test is noticed on the
  // caller's next pass.
  return e->cmd && e->cmd->sock.load() >= 0 && e->cmd->session.load() == e->cmd_session;
}

// Status 1 is the main ring, and 2 to 8 pick subring[1] to subring[7]. Other values give null, as
// does a slot that is still empty. The slot is read at each call, so a ring made after this server
// started is found too.
Qel_Ring_Buffer* ring_for_status(const C1Service* c, int status) {
  if (status == 1) {
    QMN_DEBUG("c1:data stream type video");
    return c->ring;
  }
  if (status < 2 || status > C1_SUBRINGS) return nullptr;
  if (status == 2) QMN_DEBUG("c1:data stream type resize");
  ScopedLock lock(c->obj_mutex);  // the put call makes sub-channel rings under it
  return *c->subring[status - 1];
}

}  // namespace

// The bits belong to the command connection, so a channel chosen there takes effect on the data
// connection. senddata treats -1 as an error, 0 as wait, and a positive value as the choice of
// ring.
int getchannelStatus(const service_env_array* e) {
  if (e->data_sock < 0 || !e->cmd) return -1;
  return c1_channel_status(e->cmd->channel_bits.load(), e->channel);
}

int senddata(service_env_array* e) {
  if (!e || !e->ctx || e->sock.load() < 0 || e->data_sock < 0) {
    QMN_WARN("c1:senddata invalid params");
    return -1;
  }
  C1Service* c = e->ctx;
  const int sock = e->data_sock;
  std::unique_ptr<unsigned char[]> stage(new (std::nothrow) unsigned char[C1_STAGE]);
  int result = 0;
  int slot = QEL_RING_NO_SLOT;
  Qel_Ring_Buffer* ring = nullptr;
  RingFrameWait frames;
  StreamStall stall;
  qmn_stall_start(&stall, c->stall_s);
  while (!stopped(c) && stage) {
    if (!mother_open(e)) {
      QMN_INFO("c1: senddata() mother socket is close... ");
      result = -1;
      break;
    }
    const int status = getchannelStatus(e);
    if (status == 0) {
      qmn_sleep_ms(10);
      continue;
    }
    if (status < 0) {
      perror("[error]: get channel status error");
      result = -1;
      break;
    }
    ring = ring_for_status(c, status);
    if (!ring) {
      QMN_ERR("c1: get ringbuffer==NULL ");
      result = -1;
      break;
    }
    slot = qel_ring_buffer_claimthread(ring);
    if (slot == QEL_RING_NO_SLOT) {
      QMN_ERR("c1: no free reader of the ring");
      result = -1;
      break;
    }
    QMN_DEBUG("c1:ringbuffer thread id = %d\n", slot);
    // With nothing to send the connection sleeps until the writer's next
    // frame or the client's hang-up; the plain 10-ms poll only where the
    // wake is missing.
    frames.attach(ring);
    const unsigned channel = e->channel;
    bool end = false;
    while (!end && mother_open(e) && !stopped(c)) {
      if (e->channel != channel || getchannelStatus(e) != status) {
        QMN_INFO("c1:channel_temp = %x\n", channel);
        QMN_INFO("c1:channel = %x\n", e->channel);
        QMN_INFO("c1: Channel status has been changed");
        qmn_sleep_ms(10);
        break;
      }
      Qel_Ring_Held held;
      if (qel_ring_buffer_send_held(ring, &held, slot)) {
        if (held.len <= 0) continue;
        if (send_held_chunks(sock, ring, &held, stage.get(), &stall) < 0) {
          result = -1;
          end = true;
        }
        continue;
      }
      frames.wait(10000, sock);
      unsigned char junk[32];
      ssize_t r = recv(sock, junk, sizeof junk, MSG_DONTWAIT);
      if (r == 0) {
        QMN_INFO("Client has been closed");
        result = -1;
        end = true;
      } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        QMN_ERR("<w>connfd[%d] recv failed, %d\n", sock, errno);
        result = -1;
        end = true;
      }
    }
    frames.detach();
    qel_ring_buffer_unregthread(ring, slot);
    QMN_DEBUG("c1:after unregthread,ringID=%d\n", slot);
    slot = QEL_RING_NO_SLOT;
    if (end) break;
  }
  QMN_INFO("c1:senddataFunc() exit,sock=%d\n", sock);
  return result;
}

namespace {

// A sub connection: finds the session's command connection (logged in,
// still open, and from the same peer address) and serves its kind.
int run_sub(service_env_array* e, const C1Outcome& o) {
  C1Service* c = e->ctx;
  // Zero is the session of a cleared entry, so it cannot name a command connection.
  if (o.sub_session == 0) {
    perror("[error]:boardID of REQ_SUB_CONNECTION");
    return -1;
  }
  {
    // While the mutex is held, no entry can be closed by its thread or refilled by the listener,
    // so the fields compared belong to one connection. The pointer stays valid afterwards because
    // the table outlives the connection threads.
    ScopedLock lock(&c->mutex);
    for (int i = 0; i < c->size; i++) {
      service_env_array& m = c->table[i];
      if (&m != e && m.session.load() == o.sub_session && m.logged_in.load() && m.sock.load() >= 0 &&
          m.peer.s_addr == e->peer.s_addr) {
        e->cmd = &m;
        e->cmd_session = o.sub_session;
        break;
      }
    }
  }
  if (!e->cmd) {
    QMN_ERR("[error]:mismatch sock_cmd");
    return -1;
  }
  if (o.sub_type == C1_SUB_DATA) {
    // senddata and getchannelStatus refuse an entry whose data_sock is negative, so this is set
    // before the call.
    e->data_sock = e->sock.load();
    e->channel = o.sub_channel;
    QMN_DEBUG("info   :channel_client = %u, channel_type = %hhu\n", e->channel,
              static_cast<unsigned char>(o.sub_type));
    QMN_DEBUG("info   :c1, go to data send function,index=%d\n", e->index);
    senddata(e);
    return 0;
  }
  if (o.sub_type == C1_SUB_OTHER) {
    // Marks the kind for the log at closing time. The loop below looks once a second, so the end
    // of the command connection is noticed up to a second late.
    e->other_sock = e->sock.load();
    QMN_DEBUG("info   :c1, othercmd[%d], just wait\n", e->index);
    while (mother_open(e) && !stopped(c)) qmn_sleep_ms(1000);
    return 0;
  }
  QMN_ERR("[error]:type of REQ_SUB_CONNECTION");
  return -1;
}

// A session id for a login on e: new, and recorded for e at once, under
// the table mutex, so that no two connections can draw the same one.
bool session_taken(void* ctx, uint32_t id) {
  const C1Service* c = static_cast<const C1Service*>(ctx);
  for (int i = 0; i < c->size; i++)
    if (c->table[i].session.load() == id) return true;
  return false;
}

uint32_t reserve_session(void* arg) {
  auto* e = static_cast<service_env_array*>(arg);
  ScopedLock lock(&e->ctx->mutex);
  const uint32_t id = c1_pick_session(session_taken, e->ctx);
  e->logged_in.store(false);
  e->session.store(id);
  return id;
}

// The command loop of one connection.
int serve(service_env_array* e) {
  C1Service* c = e->ctx;
  const int sock = e->sock.load();
  C1Command conn{};
  conn.channel_bits = &e->channel_bits;
  conn.last_heartbeat_s = now_s();
  const C1SessionSource sessions = {reserve_session, e};
  // Until it has logged in, a connection holds its place only for the login
  // time, whatever it sends.
  const int64_t login_by_ms = qel_mono_ms() + c->login_timeout_s * 1000LL;
  unsigned char buf[C1_RECV_MAX];
  C1Outcome out;
  while (!stopped(c)) {
    if (c1_idle_expired(&conn, now_s())) {
      QMN_WARN("warning:connection[index=%d, sock=%d] heart rate time out\n", e->index, sock);
      return -1;
    }
    if (!conn.logged_in && qel_mono_ms() >= login_by_ms) {
      QMN_WARN("warning:connection[index=%d, sock=%d] not logged in within %d s, closed\n", e->index, sock,
               c->login_timeout_s);
      return -1;
    }
    memset(buf, 0, sizeof buf);  // each message starts from a clear buffer
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0 && conn.idle >= 0) conn.idle++;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      QMN_ERR("[error]:sock=%d, recv failed! lasterror=%d\n", sock, errno);
      return -1;
    }
    if (n == 0) {
      QMN_WARN("warning:socket of the client has been closed, error=%d\n", errno);
      return -1;
    }
    if (n < C1_HEADER) {
      QMN_ERR("[error]:recvlen=%d too short! \n", static_cast<int>(n));
      continue;
    }
    if (n == C1_RECV_MAX) QMN_ERR("warning: recv bufsize is too small??");
    c1_handle_message(&conn, e->index, buf, static_cast<int>(n), &c->cred, &sessions, e->subchannels, now_s(),
                      &out);
    e->session.store(conn.session);
    e->logged_in.store(conn.logged_in);
    switch (out.action) {
      case C1_GO_ON:
        break;
      case C1_REPLY: {
        ssize_t r = send(sock, out.reply, static_cast<size_t>(out.reply_len), MSG_NOSIGNAL);
        if (r != out.reply_len) {
          if (out.reply[0] == ACK_USER_LOGIN) perror("[error]:send ACK_USER_LOGIN");
          else if (out.reply[0] == C1_ACK_HEARTBEAT) perror("[error]:send heart ack failed!");
          else perror("[error]:send ACK_INFO_SYSTEM failed");
          return -1;
        }
        if (out.end_after_reply) return -1;
        break;
      }
      case C1_END:
        return -1;
      case C1_SUB:
        return run_sub(e, out);
    }
  }
  return 0;
}

}  // namespace

// Thread body of one connection. The listener has filled the entry before starting it, and from
// then on this thread closes the socket.
void* serviceThrFxn(void* arg) {
  auto* e = static_cast<service_env_array*>(arg);
  if (!e || !e->ctx || e->sock.load() < 0) {
    QMN_WARN("c1:serviceThrFxn() params invalid");
    return as_ret(-1);
  }
  C1Service* c = e->ctx;
  e->state.store(1);
  const int sock = e->sock.load();
  // One second for receives bounds how late serve sees the stop flag; three seconds for sends
  // bounds how long a stalled client can hold a send.
  timeval rcv = {1, 0}, snd = {3, 0};
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) perror("c1:setsockopt rcvtimeout");
  if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) perror("c1:setsockopt sndtimeout");
  const int ret = serve(e);
  {
    // Closing the socket and setting sock to -1 happen under one hold of the mutex. Otherwise the
    // listener could, at shutdown, act on a descriptor number already given to something else.
    ScopedLock lock(&c->mutex);
    if (e->sock.load() >= 0) {
      if (e->data_sock >= 0) QMN_DEBUG("\tdata_connection:");
      else if (e->other_sock >= 0) QMN_DEBUG("\tother_connection:");
      else if (e->cmd) QMN_DEBUG("\tinvalid_connection:");
      else QMN_DEBUG("cmd_connection:");
      int left;
      {
        ScopedLock obj(c->obj_mutex);
        left = --*c->conn_counter;
      }
      QMN_CRIT("socket[%d] close=%d, <conn_num_ptr>=%d ... OK!!\n", e->index, sock, left);
      close(sock);
      // From now on the listener may reuse the entry; it joins this thread first.
      e->sock.store(-1);
      e->data_sock = -1;
      e->other_sock = -1;
    }
    e->state.store(2);
  }
  return as_ret(ret);
}

namespace {

// A failed start signals readiness too, so the thread waiting for the handshake does not hang, and
// sets the quit flag for the others.
void c1_fail(const C1Env& env) {
  qmn_handshake_signal(env.mutex, env.cond, env.ready);
  env.quit_flag->store(1);
}

// Leaves thread and joinable alone, since they may still describe an ended thread that has to be
// joined.
void clear_entry(service_env_array& e, C1Service* c, int index) {
  e.ctx = c;
  e.index = index;
  e.session.store(0);
  e.logged_in.store(false);
  e.channel_bits.store(0);
  e.channel = 0;
  e.sock.store(-1);
  e.data_sock = -1;
  e.other_sock = -1;
  e.state.store(0);
  e.subchannels = 0;
  e.peer = in_addr{};
  e.cmd = nullptr;
  e.cmd_session = 0;
}

}  // namespace

void* qmn_c1ThrFxn(void* arg) {
  const C1Env env = *static_cast<C1Env*>(arg);
  std::unique_ptr<C1Service> c(new (std::nothrow) C1Service{});
  std::unique_ptr<service_env_array[]> table(new (std::nothrow) service_env_array[C1_TABLE_SIZE]);
  if (!c) {
    QMN_ERR("alloc memery for C1Env failed");
    c1_fail(env);
    return as_ret(-1);
  }
  if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
    QMN_ERR("init mutex for c1sender failed");
    c1_fail(env);
    return as_ret(-1);
  }
  signal(SIGPIPE, SIG_IGN);
  const uint16_t port = qmn_stream_port(env.port);
  if (!table) {
    QMN_ERR("alloc memery for service_env_array failed");
    pthread_mutex_destroy(&c->mutex);
    c1_fail(env);
    return as_ret(-1);
  }
  c->table = table.get();
  c->ring = env.ring;
  for (int i = 0; i < C1_SUBRINGS; i++) c->subring[i] = env.subring[i];
  c->quit_flag = env.quit_flag;
  c->conn_counter = env.conn_counter;
  c->obj_mutex = env.obj_mutex;
  c->size = C1_TABLE_SIZE;
  c1_load_credentials(&c->cred);
  c->login_timeout_s = c1_login_timeout_s();
  c->stall_s = qmn_stall_timeout_s();
  for (int i = 0; i < C1_TABLE_SIZE; i++) {
    clear_entry(table[i], c.get(), i);
    table[i].joinable = false;
  }

  UniqueFd lsock(qmn_stream_listen(port, C1_TABLE_SIZE));
  if (!lsock) {
    pthread_mutex_destroy(&c->mutex);
    c1_fail(env);
    return as_ret(-1);
  }
  qmn_handshake_signal(env.mutex, env.cond, env.ready);

  while (!stopped(c.get())) {
    sockaddr_in from{};
    UniqueFd conn(qmn_stream_accept(lsock.get(), &from));
    if (!conn) continue;
    if (stopped(c.get())) break;
    const int sock = conn.get();
    int i = 0, count = 0;
    {
      ScopedLock lock(&c->mutex);
      while (i < C1_TABLE_SIZE && table[i].sock.load() >= 0) i++;
      if (i < C1_TABLE_SIZE) {
        service_env_array& e = table[i];
        if (e.joinable) {  // the entry's previous connection has ended: collect its thread
          pthread_join(e.thread, nullptr);
          e.joinable = false;
        }
        clear_entry(e, c.get(), i);
        e.sock.store(sock);
        e.subchannels = env.subchannels;
        e.peer = from.sin_addr;
        // The table mutex is held until the counter is raised, so the
        // connection cannot end and lower it first.
        if (pthread_create(&e.thread, nullptr, serviceThrFxn, &e) != 0) {
          QMN_ERR("c1: Failed to create service thread");
          e.sock.store(-1);  // conn closes the socket
          continue;
        }
        e.joinable = true;
        conn.release();
        ScopedLock obj(c->obj_mutex);
        count = ++*c->conn_counter;
      }
    }
    if (i == C1_TABLE_SIZE) {
      QMN_WARN("c1: already %d connections\n", C1_TABLE_SIZE);
      conn.reset();
      qmn_sleep_ms(1000);
      continue;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    QMN_INFO("c1:Received from %s:%hu, service_env_array[%d].cmdsock=%d, <conn_num=%u>\n", text,
             ntohs(from.sin_port), i, sock, static_cast<unsigned>(count));
  }

  env.quit_flag->store(1);
  lsock.reset();
  {
    // Each connection thread closes its own socket; shutting them down here
    // ends their receives and sends without letting the numbers be reused.
    ScopedLock lock(&c->mutex);
    for (int i = 0; i < C1_TABLE_SIZE; i++) {
      const int s = table[i].sock.load();
      if (s < 0) continue;
      QMN_ERR("info   :socket close=%d, c1 module exit...OK!!\n", s);
      shutdown(s, SHUT_RDWR);
    }
  }
  for (int i = 0; i < C1_TABLE_SIZE; i++) {
    if (!table[i].joinable) continue;
    if (table[i].state.load() == 1) QMN_ERR("info   :service_env_array[%d], c1 module waiting thread exit...OK!!\n", i);
    pthread_join(table[i].thread, nullptr);
    table[i].joinable = false;
    table[i].state.store(0);
  }
  pthread_mutex_destroy(&c->mutex);
  return as_ret(0);
}
