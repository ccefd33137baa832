/*
 * Serves TCP clients one after another on a single thread: each sends one request, which changes
 * the receiver table, and gets one fixed-size reply. qmn_demandThrFxn accepts and drops stale
 * entries between clients, demand_serve checks the bytes, handle_request edits the table, and
 * connection_return builds and sends the answer. Where both mutexes are needed the object mutex is
 * taken first, then the table mutex, and both are released before the reply is sent. A slot index
 * equal to the table size stands for "no entry" throughout.
 */
#include "common/scoped_lock.h"
#include "libsrc/demand_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/udp_sender.h"

// Read once when the thread starts; a later change does not move a running listener.
std::atomic<uint16_t> qmn_demand_port{QMN_DEMAND_PORT};

namespace {

// network_type is a plain field, so the builtin gives an atomic read in case another thread
// changes it. Each call reads it anew.
bool on_demand(const conn_client* c) {
  return __atomic_load_n(c->network_type, __ATOMIC_RELAXED) == QEL_MMNP_NET_NOCAST;
}

// Frees entry i; the caller holds the object mutex and the table mutex.
void drop_entry(conn_client* c, int i) {
  (*c->conn_counter)--;
  // Clearing the flag is what frees the slot. The address stays behind, but the searches test the
  // flag first.
  c->flag_table[i] = 0;
  c->time_table[i] = 0;
}

// Entries not refreshed for more than 60 seconds are dropped.
void expire_entries(conn_client* c) {
  const uint32_t now = qmn_clock.load()();
  ScopedLock obj(c->obj_mutex);
  ScopedLock lock(&c->mutex);
  for (int i = 0; i < c->size; i++) {
    // An age of exactly 60 seconds stays and 61 goes. The unsigned difference also holds when the
    // clock wraps: a time of 0xFFFFFFF0 and a now of 0x10 give an age of 32.
    if (!c->flag_table[i] || now - c->time_table[i] <= QMN_DEMAND_EXPIRY_S) continue;
    QMN_WARN("ip = 0x%08x port = %hu, time out\n", ntohl(c->dstaddr_table[i].sin_addr.s_addr),
             ntohs(c->dstaddr_table[i].sin_port));
    drop_entry(c, i);
  }
}

// The live entry of address a and port p (network order), or -1. The caller
// holds the table mutex.
int find_entry(const conn_client* c, in_addr a, uint16_t p) {
  // Address and port must both match, so one host can hold several entries on different ports.
  for (int i = 0; i < c->size; i++)
    if (c->flag_table[i] && c->dstaddr_table[i].sin_port == p && c->dstaddr_table[i].sin_addr.s_addr == a.s_addr)
      return i;
  return -1;
}

// Answers one request on connection `sock` from address `from`.
void handle_request(conn_client* c, int sock, in_addr from, const demand_request& req) {
  // With a fixed destination the table is left untouched and the client is only told so.
  if (!on_demand(c)) {
    connection_return(c, c->size, sock, &req);
    return;
  }
  const uint16_t p = htons(req.port);
  // Starts as "no entry". Port 0 skips both branches below and is answered with this value.
  int index = c->size;
  if (req.port != 0 && req.enable != 0) {
    ScopedLock obj(c->obj_mutex);
    ScopedLock lock(&c->mutex);
    const uint32_t now = qmn_clock.load()();
    // A repeated registration only renews the time. The slot and the connection counter stay as
    // they are, so a receiver is counted once.
    int i = find_entry(c, from, p);
    if (i >= 0) {
      c->time_table[i] = now;
    } else {
      // Stops at the first free slot. With 8 slots all in use i ends as 8, which is also the "no
      // entry" index, and the reply becomes "table full".
      for (i = 0; i < c->size && c->flag_table[i]; i++) {
      }
      if (i < c->size) {
        (*c->conn_counter)++;
        c->dstaddr_table[i] = sockaddr_in{};
        c->dstaddr_table[i].sin_family = AF_INET;
        c->dstaddr_table[i].sin_port = p;
        c->dstaddr_table[i].sin_addr = from;
        c->flag_table[i] = 1;
        c->time_table[i] = now;
        printf("new connect:ip = 0x%x, port = %hu\n", ntohl(from.s_addr), req.port);
        fflush(stdout);
      }
    }
    index = i;
  } else if (req.port != 0) {
    printf("connectDisable\n");
    ScopedLock obj(c->obj_mutex);
    ScopedLock lock(&c->mutex);
    // The address is the peer address of this connection, so a request cannot remove another
    // host's entry.
    int i = find_entry(c, from, p);
    if (i >= 0) {
      drop_entry(c, i);
      printf("ip = 0x%x, port = %hu\n", ntohl(from.s_addr), req.port);
      index = i;
    }
    fflush(stdout);
  }
  connection_return(c, index, sock, &req);
}

// Reads one request (at most 64 bytes, waiting at most 2 seconds) and
// answers it; the caller closes the connection.
void serve_connection(conn_client* c, int sock, in_addr from) {
  pollfd pfd = {sock, POLLIN, 0};
  unsigned char buf[QMN_DEMAND_MAX_REQUEST];
  ssize_t n = -1;
  // The poll does the waiting and the receive takes what is there, so a request has to arrive in
  // one piece. On a time-out n stays -1 and is handled like an error.
  if (poll(&pfd, 1, QMN_DEMAND_WAIT_MS) == 1) n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) {
    QMN_WARN("receive error, continue");
    return;
  }
  demand_serve(c, sock, from, buf, static_cast<size_t>(n));
}

}  // namespace

void demand_serve(conn_client* c, int sock, in_addr from, const unsigned char* buf, size_t n) {
  // The length is tested before each look at the bytes, as the buffer beyond n was not filled.
  if (n < 3 || memcmp(buf, "qel", 3) != 0) {
    printf("bad sync, just drop!\n");
    fflush(stdout);
    return;
  }
  // Other message codes are dropped without a reply.
  if (n < 4 || buf[3] != QEL_RQ_CONNECTION) return;
  if (n < QMN_DEMAND_MIN_REQUEST) {
    printf("bad message, just drop QEL_RQ_CONNECTION!\n");
    fflush(stdout);
    return;
  }
  demand_request req;
  // Copied out because a byte buffer need not be aligned for the struct. The port is taken in host
  // order; handle_request converts it.
  memcpy(&req, buf + sizeof(msghead), sizeof req);
  handle_request(c, sock, from, req);
}

void demand_fill_reply(const conn_client* c, int index, const demand_request* req, demand_answer* out) {
  *out = demand_answer{};
  memcpy(out->head.magic, "qel", 3);
  out->head.code = QEL_RS_CONNECTION;
  out->body.size = sizeof(demand_reply);
  out->body.table_size = static_cast<uint16_t>(c->size);
  const bool demand = on_demand(c);
  // The mode does not depend on the result: a full table still answers 2 while the destination is
  // on demand and the port is not 0.
  out->body.mode = demand && req->port != 0 ? 2 : 0;
  int result;
  // The order of the tests matters. A request with port 0 also arrives with index equal to the
  // size, so it would be reported as "table full" or "not listed" if the index were tested first.
  if (!demand) {
    result = QMN_DEMAND_NOT_ONDEMAND;
  } else if (req->port == 0) {
    printf("illegal param! port=%d\n", req->port);
    result = QMN_DEMAND_ILLEGAL_PORT;
  } else if (index == c->size) {
    // Any non-zero enable registers (as in handle_request), so a full table
    // answers every one of them with "table full".
    if (req->enable != 0) {
      printf("more than eight connections\n");
      result = QMN_DEMAND_TABLE_FULL;
    } else {
      printf("disconnect device not in the list\n");
      result = QMN_DEMAND_NOT_LISTED;
    }
  } else {
    result = QMN_DEMAND_OK;
  }
  fflush(stdout);
  out->body.result = result;
}

int connection_return(conn_client* c, int index, int sock, const demand_request* req) {
  demand_answer ans;
  demand_fill_reply(c, index, req, &ans);
  // A failed or partial send is only logged. The table change stands, and a receiver that asks
  // again merely refreshes its entry.
  if (send(sock, &ans, sizeof ans, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ans)) perror("sendto");
  return 0;
}

void* qmn_demandThrFxn(void* arg) {
  const DemandEnv env = *static_cast<DemandEnv*>(arg);
  conn_client* c = env.client;
  const uint16_t port = qmn_demand_port.load();
  UniqueFd lsock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = lsock.valid();
  if (!ok) perror("socket");
  if (ok) {
    int on = 1;
    // Lets the service bind again after a restart while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(lsock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    QMN_DEBUG("demand:server_port=%hu\n", port);
    if (bind(lsock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      perror("bind");
      ok = false;
    } else if (listen(lsock.get(), c->size) < 0) {
      perror("listen");
      ok = false;
    }
  }
  if (!ok) {
    // Without the demand port there is no UDP run: the sender ends as well.
    env.quit_flag->store(1);
    // The quit flag is set before the signal, so the thread that wakes up already sees the
    // failure.
    qmn_handshake_signal(env.mutex, env.cond, env.ready);
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }
  QMN_DEBUG("2.demand before cond_broadcast");
  // Signalled after listen, so receivers can connect once the waiting thread goes on.
  qmn_handshake_signal(env.mutex, env.cond, env.ready);
  QMN_DEBUG("3.demand after cond_broadcast");
  QMN_DEBUG("demand: after meet quit_flag = %d \n", env.quit_flag->load());

  while (!env.quit_flag->load(std::memory_order_relaxed)) {
    // Runs at least once per poll time-out, even without clients. While the destination is fixed
    // entries do not expire; stale ones go on the first pass after it is on demand again.
    if (on_demand(c)) expire_entries(c);
    pollfd pfd = {lsock.get(), POLLIN, 0};
    if (poll(&pfd, 1, QMN_DEMAND_WAIT_MS) != 1) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    UniqueFd conn(accept4(lsock.get(), reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC));
    if (!conn) continue;
    // Bounds the reply to a client that does not read, which would otherwise block all the others.
    // The division keeps whole seconds, so 2000 ms gives 2.
    timeval tv = {QMN_DEMAND_WAIT_MS / 1000, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_connection(c, conn.get(), from.sin_addr);
  }
  QMN_DEBUG("Demand Thread Cleanup");
  env.quit_flag->store(1);
  return reinterpret_cast<void*>(static_cast<intptr_t>(0));
}
