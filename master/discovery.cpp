/*
 * Runs the UDP responder as one thread: refreshThrFxn sets up the two sockets, and discovery_serve
 * then takes one datagram after another. discovery_decide only checks, logs and names an action;
 * the loop carries it out, so the decision can be exercised without a socket or a reboot. Status
 * answers are copied under the status mutex and broadcast after it is released. New network
 * settings are stored under the settings lock and left to the network worker, so the loop can go
 * on receiving.
 */
#include "master/discovery.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/msghead.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "master/lifecycle.h"
#include "master/net_apply.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"
#include "platform/net/netif.h"
#include "platform/sys/system_action.h"

namespace {

// Copies the bytes because the offset need not be aligned for a 32-bit read. The word keeps the
// byte order of the datagram, and the caller must have checked the length.
std::uint32_t word_at(const std::uint8_t* msg, std::size_t off) {
  std::uint32_t v;
  memcpy(&v, msg + off, 4);
  return v;
}

// The target of a reboot or reset; false (and the drop line) when the
// datagram is too short for it.
bool target_of(const std::uint8_t* msg, std::size_t len, const char* name, std::uint32_t* dst) {
  // The 16 bytes are the 4-byte header and the 12-byte cmdtarget. On false, dst is left as it was.
  if (len < DISCOVERY_CMDTARGET_LEN) {
    QEL_ERR("bad message, just drop %s:!\n", name);
    return false;
  }
  *dst = word_at(msg, 4 + offsetof(cmdtarget, DstIP));
  return true;
}

bool is_own(std::uint32_t dst, std::uint32_t localip) { return localip != 0 && dst == localip; }

void print_mac(const std::uint8_t* m) {
  printf("mac: ");
  for (int i = 0; i < 6; i++) printf("%02hhx ", m[i]);
  printf("\n");
}

// The status record rebuilt now, under the status mutex.
struct qelstatus status_now() {
  // The return value is copied before the lock's destructor runs, so the caller gets a consistent
  // record and sends it without holding the mutex.
  ScopedLock status(&mutex);
  getqelstatus(&net_cfg, &qelstatus);
  return qelstatus;
}

// The settings of a board configuration request: stored under the settings
// lock, applied and saved by the network worker, which then asks for the
// encoder restart.
void change_network(const struct bdinfo& b) {
  {
    // The inner scope releases the lock before the worker is started. Settings that
    // net_apply_bdinfo refuses end the request here, with no worker started.
    ScopedLock settings(&g_settings_lock);
    if (net_apply_bdinfo(&b, &net_cfg, g_boardtype) != 0) return;
  }
  QEL_INFO("QEL_RQ_SETBDINFO restart_flg is set... ... ...!\n");
  fflush(stdout);
  net_cfg_flg = 0;
  net_apply_async();
}

}  // namespace

std::uint32_t getlocalip(void) {
  std::uint32_t a = 0;
  if (netif_get_addr(NET_IFNAME, &a) != 0) return 0;
  return a;
}

int discovery_decide(const std::uint8_t* msg, std::size_t len, std::uint32_t localip, DiscoveryRequest* rq) {
  // Cleared first, so that a caller never finds leftovers of an earlier datagram in conf.
  memset(rq, 0, sizeof *rq);
  // Must come before the switch, which reads the request code from msg[3].
  if (!msghead_valid(msg, len)) {
    QEL_ERR("bad message, just drop! qel ... ... ... ...\n");
    return rq->action = DISCOVERY_NONE;
  }
  int n = static_cast<int>(len);
  std::uint32_t dst = 0;
  switch (msg[3]) {
    // This request and the status request carry no target, so every board that receives one
    // answers.
    case QEL_RQ_BROADCAST:
      printf("QEL_RQ_BROADCAST,message_len:%d\n", n);
      return rq->action = DISCOVERY_ANNOUNCE;
    case QEL_RQ_GETSTATUS:
      printf("QEL_RQ_GETSTATUS,message_len:%d\n", n);
      return rq->action = DISCOVERY_STATUS;
    case QEL_RQ_RESTARTCMD:
      printf("QEL_RQ_RESTARTCMD,message_len:%d\n", n);
      // A datagram that is too short leaves the switch and ends as DISCOVERY_NONE, like one meant
      // for another board.
      if (!target_of(msg, len, "QEL_RQ_RESTARTCMD", &dst)) break;
      printf("localaddr = 0x%x, destip = 0x%x\n", localip, dst);
      if (dst == DISCOVERY_ALL || dst == DISCOVERY_ALL_REBOOT || is_own(dst, localip))
        return rq->action = DISCOVERY_REBOOT;
      break;
    case QEL_RQ_SETDEFAULT:
      printf("QEL_RQ_SETDEFAULT,message_len:%d\n", n);
      if (!target_of(msg, len, "QEL_RQ_SETDEFAULT", &dst)) break;
      printf("localaddr = 0x%x, destip = 0x%x\n", localip, dst);
      // This request carries the address with its bytes the other way round.
      if (dst == DISCOVERY_ALL || is_own(__builtin_bswap32(dst), localip)) return rq->action = DISCOVERY_RESET;
      break;
    case QEL_RQ_SETBOARDCONF: {
      if (len < DISCOVERY_BOARDCONF_LEN) {
        QEL_ERR("bad message, just drop QEL_RQ_SETBDINFO:!\n");
        break;
      }
      // A reference into the request, so conf is filled even when the datagram turns out to be for
      // another board. Callers must go by the action, not by conf.
      boardconf& c = rq->conf;
      memcpy(&c, msg + 4, sizeof c);
      printf("ret = %d, sizeof(boardconf) = %d\n", n, static_cast<int>(sizeof c));
      printf("recvbuf[3] = 0x%x\n", msg[3]);
      printf("boardconf.DstIP = 0x%x\n", c.DstIP);
      printf("boardconf.bdinfo.IPAddr = 0x%x\n", c.bdinfo.IPAddr);
      printf("boardconf.bdinfo.IPMask = 0x%x\n", c.bdinfo.IPMask);
      printf("boardconf.bdinfo.GateIP = 0x%x\n", c.bdinfo.GateIP);
      print_mac(c.bdinfo.mac);
      printf("localaddr = 0x%x\n", localip);
      // A target meaning all boards is not accepted here, since it would give each of them the
      // same address.
      if (!is_own(c.DstIP, localip)) {
        printf("not this board\n");
        break;
      }
      printf("refresh:IP=0x%08x, mask=0x%08x, Gate=0x%08x\n", c.bdinfo.IPAddr, c.bdinfo.IPMask, c.bdinfo.GateIP);
      return rq->action = DISCOVERY_BOARDCONF;
    }
    default:
      break;
  }
  rq->action = DISCOVERY_NONE;
  return DISCOVERY_NONE;
}

int discovery_reply_socket(void) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    perror("refresh socket");
    return -1;
  }
  int one = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    perror("refresh setsockopt broadcast");
    return -1;
  }
  // Ownership passes to the caller; on the failure paths above, UniqueFd closes the socket.
  return fd.release();
}

int discovery_broadcast(int fd, int port, std::uint8_t code, const void* body, std::size_t len) {
  std::uint8_t buf[sizeof(msghead) + sizeof(struct qelstatus)];
  // The buffer is sized for the full status record, and a larger body is refused before anything
  // is copied or sent.
  if (len > sizeof buf - sizeof(msghead)) return -1;
  msghead h = msghead_make(code);
  memcpy(buf, &h, sizeof h);
  memcpy(buf + sizeof h, body, len);
  // Out of the board's interface: the limited broadcast leaves through it
  // even when no route (no default gateway) leads anywhere; the source is
  // its address when it has one.
  long n = netif_send_dgram(fd, buf, sizeof h + len, htonl(INADDR_BROADCAST), static_cast<std::uint16_t>(port),
                            netif_ifindex(NET_IFNAME), getlocalip());
  if (n < 0) {
    perror("sendto");
    return -1;
  }
  return static_cast<int>(n);
}

void discovery_serve(int fd, int reply_fd) {
  std::uint8_t buf[DISCOVERY_RECV_SIZE];
  for (;;) {
    // Used for the log line only; answers are broadcast and do not go back to this address.
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      // An interrupted call is simply repeated, without a message or a pause.
      if (errno != EINTR) {
        perror("refresh recvfrom");
        usleep(100 * 1000);  // a lasting error must not spin
      }
      continue;
    }
    printf("refresh: recvfrom [ip=%08x, port=%hu]\n", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    DiscoveryRequest rq;
    // The board's address is read again for each datagram, because a network settings request can
    // change it while the loop runs.
    switch (discovery_decide(buf, static_cast<std::size_t>(n), getlocalip(), &rq)) {
      case DISCOVERY_ANNOUNCE: {
        struct qelstatus st = status_now();
        // Sends only the bdinfo part of the record, where the status request below sends all of
        // it.
        discovery_broadcast(reply_fd, DISCOVERY_REPLY_PORT, QEL_RS_BROADCAST, &st.bdinfo, sizeof st.bdinfo);
        break;
      }
      case DISCOVERY_STATUS: {
        struct qelstatus st = status_now();
        discovery_broadcast(reply_fd, DISCOVERY_REPLY_PORT, QEL_RS_GETSTATUS, &st, sizeof st);
        break;
      }
      case DISCOVERY_REBOOT:
        // The forced reboot would lose log lines still in the stdio buffer.
        fflush(stdout);
        qel_system("/sbin/reboot -f \n");
        break;
      case DISCOVERY_RESET:
        fflush(stdout);
        // The semicolon lets the reboot follow even when rm reports an error.
        qel_system("rm /mnt/* -rf; reboot -f \n");
        break;
      case DISCOVERY_BOARDCONF:
        // Returns once the settings are stored and the worker is asked to apply them.
        change_network(rq.conf.bdinfo);
        break;
      default:
        break;
    }
    fflush(stdout);
  }
}

void* refreshThrFxn(void*) {
  // Nobody may join this thread; its resources are freed when it ends.
  pthread_detach(pthread_self());
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    perror("refresh socket");
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound to any address, so that broadcast requests arrive too, and also while the board has no
  // address of its own.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(DISCOVERY_PORT);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("refresh bind");
    return nullptr;
  }
  // Opened before serving starts, so the loop never runs without a way to answer. If it fails, the
  // bound socket is closed on return.
  UniqueFd reply(discovery_reply_socket());
  if (!reply) return nullptr;
  discovery_serve(fd.get(), reply.get());
  return nullptr;
}
