// Demand-protocol client: asks an encoder in on-demand UDP mode to send its
// stream to (or stop sending to) a UDP port of this host.
//
//   qel-demand [-s SERVER] [-p 8066] register|refresh|unregister UDPPORT
//
// Prints the reply as "result=R mode=M table=N" and, on a second line, what
// they mean; exits 0 when the result is 0, 1 for any other result, 2 when no
// reply came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "common/demand_records.h"
#include "cli_args.h"

namespace {

// Returns 2 so that callers can write `return usage()`; bad arguments thus share their exit code
// with a missing reply.
int usage() {
  fprintf(stderr, "usage: qel-demand [-s SERVER] [-p PORT] register|refresh|unregister UDPPORT\n");
  return 2;
}

bool parse_port(const char* s, uint16_t* out) {
  long v;
  if (!cli_number(s, 0, 65535, &v, 10)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = "127.0.0.1";
  uint16_t service = QMN_DEMAND_PORT;
  int opt;
  while ((opt = getopt(argc, argv, "s:p:")) != -1) {
    if (opt == 's')
      server = optarg;
    else if (opt != 'p' || !parse_port(optarg, &service))
      return usage();
  }
  if (argc - optind != 2) return usage();
  const std::string verb = argv[optind];
  uint16_t udp_port;
  if (!parse_port(argv[optind + 1], &udp_port)) return usage();
  uint16_t enable;
  if (verb == "register" || verb == "refresh")
    enable = 1;
  else if (verb == "unregister")
    enable = 0;
  else
    return usage();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service);
  if (inet_pton(AF_INET, server.c_str(), &a.sin_addr) != 1) {
    fprintf(stderr, "qel-demand: %s is no IPv4 address\n", server.c_str());
    return 2;
  }
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv = {3, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    perror("qel-demand: connect");
    return 2;
  }
  demand_message msg{};
  memcpy(msg.head.magic, "qel", 3);
  msg.head.code = QEL_RQ_CONNECTION;
  msg.body.port = udp_port;
  msg.body.enable = enable;
  if (send(s.get(), &msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) {
    perror("qel-demand: send");
    return 2;
  }
  demand_answer ans{};
  size_t got = 0;
  while (got < sizeof ans) {
    ssize_t n = recv(s.get(), reinterpret_cast<char*>(&ans) + got, sizeof ans - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof ans || memcmp(ans.head.magic, "qel", 3) != 0 || ans.head.code != QEL_RS_CONNECTION) {
    fprintf(stderr, "qel-demand: no reply\n");
    return 2;
  }
  printf("result=%d mode=%d table=%u\n", ans.body.result, ans.body.mode, ans.body.table_size);
  static const char* const kResults[] = {
      "done", "refused: port 0 is no port", "refused: the encoder sends to a fixed destination, not on demand",
      "refused: the table of receivers is full", "refused: this host has no registration for that port"};
  const char* what = ans.body.result >= 0 && ans.body.result <= QMN_DEMAND_NOT_LISTED ? kResults[ans.body.result]
                                                                                       : "an unknown result";
  printf("(%s; %s; at most %u receivers)\n", what,
         ans.body.mode == 2 ? "the encoder sends on demand" : "mode 0: not on demand, or port 0",
         ans.body.table_size);
  return ans.body.result == 0 ? 0 : 1;
}
