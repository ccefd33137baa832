// Finds encoders on the LAN and does their basic maintenance over the
// discovery protocol (requests to UDP 4007, answers broadcast to UDP 5007).
//   qel-discover [-i IFNAME] [-a ADDR] [-t SECONDS] [COMMAND]
// Commands:
//   find                      (default) announce request; one line per board
//   status                    the whole status of every board
//   reboot TARGET             TARGET: a board's address, or "all"
//   reset TARGET              factory reset (removes the board's settings)
//   setconf TARGET IP MASK GW [NAME]   new static network settings
//   dhcp TARGET [NAME]        DHCP instead
// Options: -i sends out of that interface (also without a default route),
// -a to that address instead of 255.255.255.255, -t waits that long for
// answers (default 2). A TARGET is the address a board announces (or the
// one its answers come from); the commands for one board first find it with
// an announce request and address it as it expects. setconf and dhcp keep
// the board's MAC address and name unless told otherwise, and afterwards
// read the board's next announce to say whether it took the change.
// Prints one line per answer; the result is 0 when at least one board
// answered (find, status), the request went to a board that answers (reboot,
// reset) or the board took it (setconf, dhcp), else 1; 2 on a usage error.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/mono_clock.h"
#include "common/msghead.h"
#include "common/status_records.h"
#include "master/discovery.h"
#include "platform/net/netif.h"
#include "cli_args.h"

namespace {

struct Options {
  unsigned ifindex = 0;
  uint32_t to = htonl(INADDR_BROADCAST);
  double wait_s = 2.0;
};

bool parse_ip(const char* s, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, s, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

int usage() {
  fprintf(stderr,
          "usage: qel-discover [-i IFNAME] [-a ADDR] [-t SECONDS] [find | status | reboot TARGET | reset TARGET |\n"
          "                    setconf TARGET IP MASK GW [NAME] | dhcp TARGET [NAME]]\n");
  return 2;
}

// The socket that sends the requests and receives the answers on 5007.
int open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(DISCOVERY_REPLY_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind 5007");
    close(fd);
    return -1;
  }
  return fd;
}

int send_request(int fd, const Options& o, const std::vector<uint8_t>& msg) {
  if (netif_send_dgram(fd, msg.data(), msg.size(), o.to, DISCOVERY_PORT, o.ifindex, 0) < 0) {
    int e = errno;
    if ((e == ENETUNREACH || e == EHOSTUNREACH) && !o.ifindex)
      fprintf(stderr, "qel-discover: send: %s: this host has no route for %s; name the interface with -i IFNAME "
                      "(-i lo for the demo of scripts/run)\n", strerror(e), cli_ip_text(o.to).c_str());
    else
      fprintf(stderr, "qel-discover: send: %s\n", strerror(e));
    return -1;
  }
  return 0;
}

std::vector<uint8_t> request(uint8_t code, const void* body = nullptr, size_t len = 0) {
  std::vector<uint8_t> m(4 + len);
  msghead h = msghead_make(code);
  memcpy(m.data(), &h, 4);
  if (len) memcpy(m.data() + 4, body, len);
  return m;
}

struct Answer {
  uint32_t from;
  std::vector<uint8_t> bytes;
};

// Answers with the reply code until the wait ends (or the first one, when
// first is set).
std::vector<Answer> collect(int fd, const Options& o, uint8_t code, size_t len, bool first) {
  std::vector<Answer> out;
  int64_t end = qel_mono_ms() + static_cast<int64_t>(o.wait_s * 1000);
  for (;;) {
    int64_t left = end - qel_mono_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[DISCOVERY_RECV_SIZE];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 4 || !msghead_valid(buf, static_cast<size_t>(n)) || buf[3] != code) continue;
    if (static_cast<size_t>(n) != 4 + len) {
      printf("from %s: answer of %zd bytes, %zu expected\n", cli_ip_text(from.sin_addr.s_addr).c_str(), n, 4 + len);
      continue;
    }
    out.push_back({from.sin_addr.s_addr, std::vector<uint8_t>(buf + 4, buf + n)});
    if (first) break;
  }
  return out;
}

std::string name_of(const bdinfo& b) { return std::string(b.name, strnlen(b.name, sizeof b.name)); }

void print_bdinfo(uint32_t from, const bdinfo& b) {
  printf("%s mask %s gateway %s mac %02x:%02x:%02x:%02x:%02x:%02x name \"%s\" board %d kernel %d.%d app %u.%u "
         "base %u.%u sn %d from %s\n",
         cli_ip_text(b.IPAddr).c_str(), cli_ip_text(b.IPMask).c_str(), cli_ip_text(b.GateIP).c_str(), b.mac[0], b.mac[1],
         b.mac[2], b.mac[3], b.mac[4], b.mac[5], name_of(b).c_str(), b.boardtype, b.kernel_major, b.kernel_minor,
         b.app_major, b.app_minor, b.appbase_major, b.appbase_minor, b.serialnum, cli_ip_text(from).c_str());
}

void print_status(uint32_t from, const qelstatus& s) {
  print_bdinfo(from, s.bdinfo);
  printf("  stream: type %u to %s port %u\n", s.networking.sendtype, cli_ip_text(s.networking.ipaddr).c_str(),
         s.networking.port);
  printf("  input: type %u %ux%u interface %u audio %u Hz\n", s.peripheral.type, s.peripheral.width,
         s.peripheral.height, s.peripheral.interface, s.peripheral.samplerate);
  printf("  video: %s %ux%u %u kbit/s %s %u fps I-frame interval %d\n", s.videosetting.video ? "on" : "off",
         s.videosetting.videowidth, s.videosetting.videoheight, s.videosetting.kbps,
         s.videosetting.cbr ? "cbr" : "vbr", s.videosetting.framerate, s.videosetting.iinterval);
  printf("  audio: mode %d %u kbit/s %d Hz; luminance %u\n", s.audiosetting.mode, s.audiosetting.kbps,
         s.audiosetting.samplerate, s.videoquality.lum);
}

bool parse_target(const char* s, uint32_t* t) {
  if (strcmp(s, "all") == 0) {
    *t = DISCOVERY_ALL;
    return true;
  }
  return parse_ip(s, t);
}

// The announces of every board that answers; empty when the request could
// not be sent.
std::vector<std::pair<uint32_t, bdinfo>> announces(int fd, const Options& o) {
  std::vector<std::pair<uint32_t, bdinfo>> out;
  if (send_request(fd, o, request(QEL_RQ_BROADCAST)) != 0) return out;
  for (const Answer& a : collect(fd, o, QEL_RS_BROADCAST, sizeof(bdinfo), false)) {
    bdinfo b;
    memcpy(&b, a.bytes.data(), sizeof b);
    out.emplace_back(a.from, b);
  }
  return out;
}

// The board at target: its announce, and the address of its interface (its
// answers come from there), which is the one the board compares a
// request's target with. False with a line on stderr when none answers.
bool find_board(int fd, const Options& o, uint32_t target, const char* text, bdinfo* out, uint32_t* own) {
  auto all = announces(fd, o);
  // The address the answers come from first: a board's own.
  for (int pass = 0; pass < 2; pass++)
    for (const auto& a : all)
      if ((pass == 0 && a.first == target) || (pass == 1 && a.second.IPAddr == target)) {
        *out = a.second;
        *own = a.first;
        return true;
      }
  fprintf(stderr, "qel-discover: no board answers at %s%s\n", text,
          all.empty() ? " (no board answered at all)" : " (qel-discover lists the boards that answer)");
  return false;
}

// After setconf or dhcp: whether the board's next announce shows the
// change. A board that takes DHCP announces a MAC address beginning 32 with
// the rest of its old one at once (its addresses go to 0 a moment later).
bool change_taken(int fd, const Options& o, const bdinfo& sent, const bdinfo& old, uint32_t own, bool dhcp) {
  auto all = announces(fd, o);
  for (const auto& a : all) {
    const bdinfo& b = a.second;
    bool same_name = strncmp(b.name, sent.name, sizeof b.name) == 0;
    bool ok = dhcp ? b.mac[0] == 0x32 && memcmp(b.mac + 2, old.mac + 2, 4) == 0 && same_name
                   : b.IPAddr == sent.IPAddr && b.IPMask == sent.IPMask && b.GateIP == sent.GateIP &&
                         memcmp(b.mac, sent.mac, 6) == 0 && same_name;
    if (ok) {
      printf("taken: ");
      print_bdinfo(a.first, b);
      return true;
    }
  }
  for (const auto& a : all)
    if (a.first == own) {
      printf("not taken: the board still announces ");
      print_bdinfo(a.first, a.second);
      fprintf(stderr, "qel-discover: the board did not take the change (static settings need an address, a mask "
                      "and a gateway in the address's subnet; DHCP all three 0)\n");
      return false;
    }
  fprintf(stderr, "qel-discover: the board did not answer after the change\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int opt;
  while ((opt = getopt(argc, argv, "i:a:t:")) != -1) {
    switch (opt) {
      case 'i':
        o.ifindex = if_nametoindex(optarg);
        if (!o.ifindex) {
          fprintf(stderr, "no interface %s\n", optarg);
          return 2;
        }
        break;
      case 'a':
        if (!parse_ip(optarg, &o.to)) return usage();
        break;
      case 't':
        o.wait_s = atof(optarg);
        if (o.wait_s <= 0) return usage();
        break;
      default:
        return usage();
    }
  }
  std::vector<std::string> w(argv + optind, argv + argc);
  std::string cmd = w.empty() ? "find" : w[0];
  int fd = open_socket();
  if (fd < 0) return 1;

  if (cmd == "find" || cmd == "status") {
    bool status = cmd == "status";
    if (send_request(fd, o, request(status ? QEL_RQ_GETSTATUS : QEL_RQ_BROADCAST)) != 0) return 1;
    auto answers = collect(fd, o, status ? QEL_RS_GETSTATUS : QEL_RS_BROADCAST,
                           status ? sizeof(qelstatus) : sizeof(bdinfo), false);
    for (const Answer& a : answers) {
      if (status) {
        qelstatus s;
        memcpy(&s, a.bytes.data(), sizeof s);
        print_status(a.from, s);
      } else {
        bdinfo b;
        memcpy(&b, a.bytes.data(), sizeof b);
        print_bdinfo(a.from, b);
      }
    }
    fflush(stdout);
    if (answers.empty()) {
      fprintf(stderr, "qel-discover: no board answered within %g s (-t waits longer)\n", o.wait_s);
      return 1;
    }
    return 0;
  }

  uint32_t target = 0;
  if (w.size() < 2 || !parse_target(w[1].c_str(), &target)) return usage();
  if (cmd == "reboot" || cmd == "reset") {
    if (w.size() != 2) return usage();
    bdinfo b;
    uint32_t own = target;
    if (target != DISCOVERY_ALL && !find_board(fd, o, target, w[1].c_str(), &b, &own)) return 1;
    cmdtarget t{static_cast<int32_t>(sizeof(cmdtarget)), own, 0};
    // The reset request carries the board's address with its bytes the
    // other way round.
    if (cmd == "reset" && target != DISCOVERY_ALL) t.DstIP = __builtin_bswap32(own);
    std::vector<uint8_t> m = request(cmd == "reboot" ? QEL_RQ_RESTARTCMD : QEL_RQ_SETDEFAULT, &t, sizeof t);
    if (send_request(fd, o, m) != 0) return 1;
    printf("sent %s to %s\n", cmd.c_str(), target == DISCOVERY_ALL ? "every board" : cli_ip_text(own).c_str());
    return 0;
  }
  if (cmd == "setconf" || cmd == "dhcp") {
    bool dhcp = cmd == "dhcp";
    size_t need = dhcp ? 2 : 5;
    if (w.size() < need || w.size() > need + 1 || target == DISCOVERY_ALL) return usage();
    boardconf c{};
    uint32_t own = 0;
    if (!find_board(fd, o, target, w[1].c_str(), &c.bdinfo, &own)) return 1;
    const bdinfo old = c.bdinfo;
    c.DstIP = own;
    if (dhcp) {
      c.bdinfo.IPAddr = c.bdinfo.IPMask = c.bdinfo.GateIP = 0;
    } else if (!parse_ip(w[2].c_str(), &c.bdinfo.IPAddr) || !parse_ip(w[3].c_str(), &c.bdinfo.IPMask) ||
               !parse_ip(w[4].c_str(), &c.bdinfo.GateIP)) {
      return usage();
    }
    if (w.size() == need + 1) {
      memset(c.bdinfo.name, 0, sizeof c.bdinfo.name);
      memcpy(c.bdinfo.name, w[need].data(), std::min(w[need].size(), sizeof c.bdinfo.name - 1));
    }
    if (send_request(fd, o, request(QEL_RQ_SETBOARDCONF, &c, sizeof c)) != 0) return 1;
    printf("sent to %s\n", cli_ip_text(own).c_str());
    return change_taken(fd, o, c.bdinfo, old, own, dhcp) ? 0 : 1;
  }
  return usage();
}
