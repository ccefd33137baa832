/*
 * Gives a board without an identity record a serial number fetched over HTTP. startup_identity
 * reads the identity EEPROM and, when it holds no record, brings up the network, then has
 * provision_serial_number fetch and store a number. get_network_sn does the exchange and leaves
 * finding the number in the answer to provision_parse_answer. A return of 0 from get_network_sn
 * only means that an answer came; the number itself may still be -1.
 */
#include "master/provision.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/unique_fd.h"
#include "master/edid.h"
#include "master/identity.h"

namespace {
constexpr int kPort = 80;
constexpr size_t kChunk = 2248;
// Tested before each receive, so the answer can exceed this by up to one chunk less a byte.
constexpr size_t kAnswerCap = 64 * 1024;  // a serial-number answer is small
constexpr int kRecvTimeoutS = 5;
constexpr char kMarker[] = "###newid=";

// A variable that is set but empty counts as unset. The result points into the environment or at a
// literal and must not be freed.
const char* setting(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}
const char* service_host() { return setting("QEL_PROVISION_HOST", "devmanager.qelvanta.com"); }
const char* fallback_ip() { return setting("QEL_PROVISION_FALLBACK_IP", "192.168.1.100"); }

// Non-blocking connect, bounded by 2 s 800 us, then back to blocking mode.
int connect_bounded(int s, const sockaddr_in& to) {
  int fl = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, fl | O_NONBLOCK);
  int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (r < 0 && errno != EINPROGRESS) {
    printf("connect failed,err = %d.\n", errno);
    return PROVISION_CONNECT_FAILED;
  }
  if (r < 0) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    timeval tv{2, 800};
    int n;
    do n = select(s + 1, nullptr, &w, nullptr, &tv);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return PROVISION_TIMEOUT;
    // A writable socket only says that the connect has ended, not that it succeeded; SO_ERROR
    // holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
      printf("connect failed,err = %d.\n", err);
      return PROVISION_CONNECT_FAILED;
    }
  }
  // Blocking mode is needed again for the caller's send and for its receive timeout. The failure
  // returns skip this, which is harmless to a caller that closes the socket, as get_network_sn
  // does.
  fcntl(s, F_SETFL, fl);
  return 0;
}
}  // namespace

// Returns the number after the last marker that carries a usable one, or -1. For "###newid=123" at
// i = 0, j is 9 and k stops at 12, giving 123. A later marker with 0 or a value above INT_MAX does
// not displace an earlier good number.
int provision_parse_answer(const char* buf, size_t n) {
  int sn = -1;
  // sizeof counts the terminating zero, which the answer does not contain.
  const size_t m = sizeof kMarker - 1;
  for (size_t i = 0; i + m <= n; i++) {
    if (memcmp(buf + i, kMarker, m) != 0) continue;
    size_t j = i + m, k = j;
    while (k < n && k - j < 10 && buf[k] >= '0' && buf[k] <= '9') k++;
    if (k == j) continue;
    // At most ten digits were taken, so the value fits a long long and can be compared with
    // INT_MAX. The copy adds the terminator that strtoll needs and buf lacks.
    long long v = strtoll(std::string(buf + j, k - j).c_str(), nullptr, 10);
    printf("[master]: newid is [%lld].\n", v);
    if (v > 0 && v <= INT_MAX) sn = static_cast<int>(v);
    // The loop's own increment then resumes the search at k, just after the digits.
    i = k - 1;
  }
  return sn;
}

int get_network_sn(int boardtype, int* sn) {
  *sn = -1;
  const char* host = service_host();
  printf("[master]: get SN from #%s#", host);
  char name[16] = "";
  if (get_boardtypeinfo(name) == 0) printf("[master]: get boardtype info name success.");
  printf("[master]: boardtype name is %s\n", name);

  char server[INET_ADDRSTRLEN] = "";
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Only the first address found is used. When the lookup fails, the fallback address takes its
  // place and the exchange goes on.
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr);
    snprintf(server, sizeof server, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    printf("[master]: Get serverip=[%s] from [%s]\n", server, host);
  } else {
    snprintf(server, sizeof server, "%.15s", fallback_ip());
  }
  if (res) freeaddrinfo(res);

  char path[128];
  snprintf(path, sizeof path, "/devmanager.php?a=getsn&op=get&t=%d&n=%s", boardtype, name);
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    perror("getconfig socket err! ");
    return PROVISION_SOCKET_FAILED;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  // Both sources pass through here as text, so a malformed fallback address is caught at this
  // point.
  if (inet_pton(AF_INET, server, &to.sin_addr) != 1 || to.sin_addr.s_addr == 0) return PROVISION_NO_ADDRESS;
  printf("[master]: boardIPaddr is [%s].\n", server);
  printf("[master]: port is [%d].\n", kPort);
  printf("[master]: geturl is [%s].\n", path);
  printf("[master]: host is [%s].\n", host);
  std::string req = std::string("GET ") + path +
                    " HTTP/1.1 \r\nUser-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.6)\r\n"
                    "Accept: */*\r\nAccept-Language: zh-cn\r\nhost: " +
                    host + "\r\n\r\n";
  printf("[master]: tcp send to host.");
  int r = connect_bounded(s.get(), to);
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that could end the process. A partial send counts as a failure too.
  if (r == 0 && send(s.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    r = PROVISION_TIMEOUT;
  printf("[master]: tcp send return %d\n", r);
  if (r != 0) return r;

  // The whole answer, up to the cap, until the server ends it (or falls
  // silent): a marker may straddle two receives.
  timeval tv{kRecvTimeoutS, 0};
  // The limit applies to each receive, not to the whole answer. The request does not ask for the
  // connection to be closed, so a server may keep it open; the timeout then ends the loop.
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char chunk[kChunk];
  while (answer.size() < kAnswerCap) {
    ssize_t n = recv(s.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Silence after some data ends the answer normally; silence before the first byte is a
    // timeout.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !answer.empty()) break;
    if (n < 0) return PROVISION_TIMEOUT;
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  if (answer.empty()) return PROVISION_CONNECT_FAILED;
  *sn = provision_parse_answer(answer.data(), answer.size());
  return 0;
}

int provision_serial_number(int boardtype) {
  int sn = -1;
  if (get_network_sn(boardtype, &sn) != 0) {
    printf("[master]: get network SN failed.\n");
    return -1;
  }
  printf("[master]: get network SN=%d\n", sn);
  // An answer without a usable marker arrives here as -1, and nothing is written.
  if (sn <= 0) return -1;
  char text[32];
  snprintf(text, sizeof text, "SN=%d;", sn);
  int written = _set_uniquedata(text);
  int rsn = 0;
  uint8_t mac[6] = {0};
  char id[sizeof g_boardID_str] = "";
  // Reads the record back for the log only; the return value depends on the write alone.
  if (get_unique_info(&rsn, mac, sizeof mac, id, sizeof id, boardtype) > 0)
    printf("[master]: new unique info: SN=%d, MAC=%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx, ID=%s\n", rsn, mac[0], mac[1],
           mac[2], mac[3], mac[4], mac[5], id);
  else
    printf("[master]: get unique info failed again.\n");
  return written == 0 ? 0 : -1;
}

// Returns 0 when get_unique_info reports a negative result, otherwise 1, even if provisioning or
// the EDID step fails. The MAC address is read straight into cfg.
int startup_identity(net_cfg_rec* cfg, int boardtype, int save_net) {
  g_boardSN = 0;
  int r = get_unique_info(&g_boardSN, cfg->mac, sizeof cfg->mac, g_boardID_str, sizeof g_boardID_str, boardtype);
  if (r > 0) {
    QEL_INFO("get unique info: SN=%d, MAC=%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx, ID=%s\n", g_boardSN, cfg->mac[0],
             cfg->mac[1], cfg->mac[2], cfg->mac[3], cfg->mac[4], cfg->mac[5], g_boardID_str);
    printf("[master]: this board version is v2; boardtype is %d\n", boardtype);
    return 1;
  }
  if (r < 0) {
    printf("[master]: this board version is not v2; boardtype is %d\n", boardtype);
    return 0;
  }
  printf("[master]: this board version is v2; boardtype is %d\n", boardtype);
  // The network has to be up before the service can be asked. Both results are ignored, so the
  // start-up continues without a serial number.
  net_modify(cfg, save_net);
  provision_serial_number(boardtype);
  // Called without a buffer, only to learn whether an EDID is present; the default image is
  // written when it is not.
  if (getEdid(boardtype, nullptr, 0) != 0) {
    printf("[master]: get edid info failed.\n");
    if (setEdid(boardtype, 0, edid_vga_1024x768, "QEL_VGA_1024X768.BIN", 0) == 0)
      printf("[master]: set default edid info success.\n");
    else
      printf("[master]: set default edid info failed.\n");
  } else {
    printf("[master]: get edid info success.\n");
  }
  return 1;
}
