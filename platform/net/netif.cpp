#include "platform/net/netif.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/sys/sim_faults.h"

namespace {
// ioctl request codes of the Linux interface and routing calls.
constexpr unsigned long kSIOCADDRT = 0x890B;
constexpr unsigned long kSIOCDELRT = 0x890C;
constexpr unsigned long kSIOCGIFADDR = 0x8915;
constexpr unsigned long kSIOCSIFADDR = 0x8916;
constexpr unsigned long kSIOCGIFBRDADDR = 0x8919;
constexpr unsigned long kSIOCGIFNETMASK = 0x891B;
constexpr unsigned long kSIOCSIFNETMASK = 0x891C;
constexpr unsigned long kSIOCGIFHWADDR = 0x8927;
constexpr unsigned long kSIOCSIFHWADDR = 0x8924;
constexpr unsigned short kARPHRD_ETHER = 1;

std::mutex g_mutex;  // the simulated state file and the DHCP client's pid
pid_t g_dhcp_pid = 0;

// At most 15 characters pass, since IFNAMSIZ is 16 on Linux and the name needs its terminating
// zero; the copies in fill_name and route_call have no length check of their own.
bool name_ok(const char* ifname) { return ifname && *ifname && strlen(ifname) < IFNAMSIZ; }

int dgram_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Clearing the request first also supplies the terminator, as the copy takes only the characters
// of the name. The name must have passed name_ok.
void fill_name(ifreq* ifr, const char* ifname) {
  memset(ifr, 0, sizeof *ifr);
  memcpy(ifr->ifr_name, ifname, strlen(ifname));
}

void put_in(sockaddr* sa, uint32_t addr) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  memcpy(sa, &sin, sizeof sin);
}

uint32_t get_in(const sockaddr* sa) {
  sockaddr_in sin;
  memcpy(&sin, sa, sizeof sin);
  return sin.sin_addr.s_addr;
}

int if_ioctl(const char* ifname, unsigned long req, ifreq* ifr) {
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd s(dgram_socket());
  if (!s) return -1;
  return ioctl(s.get(), req, ifr) < 0 ? -1 : 0;
}

int real_get_in(const char* ifname, unsigned long req, uint32_t* out) {
  ifreq ifr;
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  fill_name(&ifr, ifname);
  if (if_ioctl(ifname, req, &ifr) < 0) return -1;
  unsigned long which = req;
  const sockaddr* sa = which == kSIOCGIFNETMASK ? &ifr.ifr_netmask
                       : which == kSIOCGIFBRDADDR ? &ifr.ifr_broadaddr
                                                  : &ifr.ifr_addr;
  *out = get_in(sa);
  return 0;
}

int real_set_in(const char* ifname, unsigned long req, uint32_t v) {
  ifreq ifr;
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  fill_name(&ifr, ifname);
  put_in(req == kSIOCSIFNETMASK ? &ifr.ifr_netmask : &ifr.ifr_addr, v);
  return if_ioctl(ifname, req, &ifr);
}

// Simulated state: <root>/sim/net, one "key=value" a line.
using SimState = std::map<std::string, std::string>;

// A missing file yields an empty state. Lines split at the first '=', lines without one are
// dropped, and the last of several equal keys wins. Callers hold g_mutex.
SimState sim_load() {
  SimState st;
  FILE* fp = fopen(qel_path("/sim/net").c_str(), "re");
  if (!fp) return st;
  char line[256];
  while (fgets(line, sizeof line, fp)) {
    line[strcspn(line, "\r\n")] = 0;
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = 0;
    st[line] = eq + 1;
  }
  fclose(fp);
  return st;
}

int sim_store(const SimState& st) {
  qel_mkdirs(qel_path("/sim"));
  std::string text;
  for (const auto& kv : st) text += kv.first + "=" + kv.second + "\n";
  return atomic_file_replace(qel_path("/sim/net"), text.data(), text.size(), 0644) == 0 ? 0 : -1;
}

// A line "net <key> <errno>" in <root>/sim/faults makes setting key fail.
int sim_set(const char* key, const std::string& value) {
  // Checked before anything is loaded or written, so an injected failure leaves the recorded state
  // as it was.
  if (int e = sim_fault_check("net", key, 0)) {
    errno = e;
    return -1;
  }
  // Held from load to store: two threads setting different keys could otherwise each write back a
  // copy lacking the other's change.
  std::lock_guard<std::mutex> lock(g_mutex);
  SimState st = sim_load();
  st[key] = value;
  return sim_store(st);
}

std::string ip_text(uint32_t a) {
  char b[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, b, sizeof b);
  return b;
}

// The host interface whose addresses the simulated board reports.
const char* sim_host_if() {
  const char* n = getenv("QEL_SIM_NETIF");
  return (n && name_ok(n)) ? n : "lo";
}

int parse_mac(const std::string& s, uint8_t mac[6]) {
  unsigned v[6];
  char tail;
  // The extra %c catches trailing text: a good address converts exactly six items, while
  // "02:00:00:00:00:01x" converts seven and is refused. mac is written only after the whole text
  // has parsed.
  if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return -1;
  for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(v[i]);
  return 0;
}

// Default routes of an interface, from the kernel's route table.
struct DefRoute {
  uint32_t gw;
  int metric;
};
std::vector<DefRoute> default_routes(const char* ifname) {
  std::vector<DefRoute> out;
  FILE* fp = fopen("/proc/net/route", "re");
  if (!fp) return out;
  char line[256];
  if (!fgets(line, sizeof line, fp)) {
    fclose(fp);
    return out;
  }
  while (fgets(line, sizeof line, fp)) {
    char name[IFNAMSIZ + 1];
    unsigned dst, gw, flags, refcnt, use, mask;
    int metric;
    if (sscanf(line, "%16s %x %x %x %u %u %d %x", name, &dst, &gw, &flags, &refcnt, &use, &metric, &mask) != 8)
      continue;
    if (strcmp(name, ifname) == 0 && dst == 0 && mask == 0) out.push_back({gw, metric});
  }
  fclose(fp);
  return out;
}

int route_call(int s, unsigned long req, const char* ifname, uint32_t gw, int metric) {
  rtentry rt{};
  char dev[IFNAMSIZ];
  memset(dev, 0, sizeof dev);
  memcpy(dev, ifname, strlen(ifname));
  put_in(&rt.rt_dst, 0);
  put_in(&rt.rt_genmask, 0);
  put_in(&rt.rt_gateway, gw);
  rt.rt_flags = RTF_UP | (gw ? RTF_GATEWAY : 0);
  rt.rt_metric = static_cast<short>(metric + 1);  // the ioctl subtracts one
  rt.rt_dev = dev;
  return ioctl(s, req, &rt) < 0 ? -1 : 0;
}

// Collects the client if it has exited, without blocking. Forgetting its pid at once matters
// because the system may give a reaped number to another process, which stop_locked would then
// signal.
void reap_locked() {
  if (g_dhcp_pid > 0 && waitpid(g_dhcp_pid, nullptr, WNOHANG) == g_dhcp_pid) g_dhcp_pid = 0;
}

void stop_locked() {
  reap_locked();
  if (g_dhcp_pid <= 0) return;
  kill(g_dhcp_pid, SIGTERM);
  // Waits until the client is really gone, retrying when a signal interrupts; g_mutex stays held
  // meanwhile, so other users of the pid or the state file wait too.
  while (waitpid(g_dhcp_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  g_dhcp_pid = 0;
}
}  // namespace

bool netif_real_mode() {
  const char* m = getenv("QEL_NET");
  if (m && strcmp(m, "real") == 0) return true;
  if (m && strcmp(m, "sim") == 0) return false;
  return !qel_simulated();
}

int netif_get_mac(const char* ifname, uint8_t mac[6]) {
  if (!netif_real_mode()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SimState st = sim_load();
    auto it = st.find("mac");
    // A MAC recorded by netif_set_mac takes precedence; when it is absent or does not parse, the
    // host interface's own address is read below.
    if (it != st.end() && parse_mac(it->second, mac) == 0) return 0;
    ifname = sim_host_if();
  }
  ifreq ifr;
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  fill_name(&ifr, ifname);
  if (if_ioctl(ifname, kSIOCGIFHWADDR, &ifr) < 0) return -1;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

int netif_set_mac(const char* ifname, const uint8_t mac[6]) {
  if (!netif_real_mode()) {
    char t[32];
    snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return sim_set("mac", t);
  }
  ifreq ifr;
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  fill_name(&ifr, ifname);
  ifr.ifr_hwaddr.sa_family = kARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return if_ioctl(ifname, kSIOCSIFHWADDR, &ifr);
}

unsigned netif_ifindex(const char* ifname) {
  const char* n = netif_real_mode() ? ifname : sim_host_if();
  return name_ok(n) ? if_nametoindex(n) : 0;
}

long netif_send_dgram(int fd, const void* buf, unsigned long len, uint32_t addr, uint16_t port, unsigned ifindex,
                      uint32_t src) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = addr;
  iovec iov{const_cast<void*>(buf), len};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
  // Interface and source address travel together in one IP_PKTINFO control message, so src has an
  // effect only when ifindex is nonzero.
  if (ifindex) {
    memset(ctl, 0, sizeof ctl);
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_ifindex = static_cast<int>(ifindex);
    pi.ipi_spec_dst.s_addr = src;
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  return sendmsg(fd, &m, MSG_NOSIGNAL);
}

int netif_get_addr(const char* ifname, uint32_t* addr) {
  return real_get_in(netif_real_mode() ? ifname : sim_host_if(), kSIOCGIFADDR, addr);
}
int netif_get_mask(const char* ifname, uint32_t* mask) {
  return real_get_in(netif_real_mode() ? ifname : sim_host_if(), kSIOCGIFNETMASK, mask);
}
int netif_get_broadcast(const char* ifname, uint32_t* bcast) {
  return real_get_in(netif_real_mode() ? ifname : sim_host_if(), kSIOCGIFBRDADDR, bcast);
}

int netif_set_addr(const char* ifname, uint32_t addr) {
  if (!netif_real_mode()) return sim_set("addr", ip_text(addr));
  return real_set_in(ifname, kSIOCSIFADDR, addr);
}

int netif_set_mask(const char* ifname, uint32_t mask) {
  if (!netif_real_mode()) return sim_set("mask", ip_text(mask));
  return real_set_in(ifname, kSIOCSIFNETMASK, mask);
}

int netif_set_default_route(const char* ifname, uint32_t gw) {
  if (!netif_real_mode()) return sim_set("gateway", ip_text(gw));
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd s(dgram_socket());
  if (!s) return -1;
  // A stale default route would stay in front of (or beside) the new one.
  for (const DefRoute& r : default_routes(ifname)) route_call(s.get(), kSIOCDELRT, ifname, r.gw, r.metric);
  if (route_call(s.get(), kSIOCADDRT, ifname, gw, 0) < 0) {
    // An identical route already in place is as good as a new one; it can still be there because
    // the results of the deletions above are not looked at.
    if (errno != EEXIST) return -1;
  }
  return 0;
}

int netif_dhcp_start(const char* ifname, int wait_ms) {
  if (!name_ok(ifname)) {
    errno = EINVAL;
    return -1;
  }
  if (!netif_real_mode()) return sim_set("dhcp", "running");
  uint32_t before = 0;
  if (real_get_in(ifname, kSIOCGIFADDR, &before) < 0) before = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    stop_locked();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Never returns into the supervisor's code. The client starts with
      // no signal blocked and SIGPIPE at its default (the supervisor's
      // threads block SIGCHLD/SIGUSR1 and ignore SIGPIPE).
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      // -f keeps the client in the foreground, so the forked pid remains the client's own and can
      // be signalled and reaped later.
      execlp("udhcpc", "udhcpc", "-f", "-i", ifname, static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    g_dhcp_pid = pid;
  }
  // Wait, bounded, for the client to configure an address: a new one, or
  // any address after the client cleared the old one.
  int64_t end = qel_mono_ms() + (wait_ms > 0 ? wait_ms : 0);
  bool cleared = before == 0;
  while (qel_mono_ms() < end) {
    uint32_t now = 0;
    if (real_get_in(ifname, kSIOCGIFADDR, &now) < 0) now = 0;
    if (now == 0) cleared = true;
    else if (cleared || now != before) break;
    {
      // Locked per round and released before the sleep, so netif_dhcp_stop and netif_dhcp_pid can
      // run during the wait.
      std::lock_guard<std::mutex> lock(g_mutex);
      reap_locked();
      if (g_dhcp_pid == 0) break;  // the client ended by itself
    }
    usleep(100 * 1000);
  }
  return 0;
}

void netif_dhcp_stop() {
  if (!netif_real_mode()) {
    sim_set("dhcp", "stopped");
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  stop_locked();
}

// Reaping first lets a client that has exited report 0 rather than its old pid.
int netif_dhcp_pid() {
  std::lock_guard<std::mutex> lock(g_mutex);
  reap_locked();
  return g_dhcp_pid;
}
