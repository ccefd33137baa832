// c1 test client: logs in on a command connection, enables one channel,
// opens a data sub connection for it and writes the H.264 and AAC frames it
// receives to files (video from the first key frame on), sending a heartbeat every 2 seconds.
//   qel-c1client [-s HOST] [-p PORT] [-u USER] [-w PASSWORD] [-c CHANNEL]
//                [-t SECONDS] [-v OUT.h264] [-a OUT.aac]
// The password may also come from the environment (QEL_C1_PASSWORD), so that
// it need not appear on a command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "c1_frames.h"
#include "common/mono_clock.h"
#include "common/unique_fd.h"
#include "cli_args.h"

namespace {

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int connect_to(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly n bytes within 5 seconds.
bool recv_all(int fd, unsigned char* p, size_t n) {
  const int64_t end = qel_mono_ms() + 5000;
  while (n) {
    pollfd pfd = {fd, POLLIN, 0};
    int left = static_cast<int>(end - qel_mono_ms());
    if (left <= 0 || poll(&pfd, 1, left) != 1) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A whole decimal number within lo..hi, or false with a line on stderr.
bool int_option(char opt, const char* s, int lo, int hi, int* out) {
  long v;
  if (!cli_number(s, lo, hi, &v, 10)) {
    fprintf(stderr, "qel-c1client: -%c %s: give a number of %d..%d\n", opt, s, lo, hi);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  int port = 1234, channel = 1, seconds = 5;
  std::string user = "orvel";
  const char* env_pw = getenv("QEL_C1_PASSWORD");
  std::string password = env_pw ? env_pw : "807295";
  const char *vout = nullptr, *aout = nullptr;
  int opt;
  auto usage = [&] {
    fprintf(stderr, "usage: %s [-s HOST] [-p PORT] [-u USER] [-w PASSWORD] [-c CHANNEL] [-t SECONDS] "
                    "[-v OUT.h264] [-a OUT.aac]\n", argv[0]);
    return 2;
  };
  while ((opt = getopt(argc, argv, "s:p:u:w:c:t:v:a:")) != -1) {
    switch (opt) {
      case 's': host = optarg; break;
      case 'p': if (!int_option('p', optarg, 1, 65535, &port)) return 2; break;
      case 'u': user = optarg; break;
      case 'w': password = optarg; break;
      case 'c': if (!int_option('c', optarg, 1, 16, &channel)) return 2; break;
      case 't': if (!int_option('t', optarg, 1, 86400, &seconds)) return 2; break;
      case 'v': vout = optarg; break;
      case 'a': aout = optarg; break;
      default: return usage();
    }
  }
  if (optind < argc) {
    fprintf(stderr, "qel-c1client: %s is not an option\n", argv[optind]);
    return usage();
  }
  if (user.size() > 8 || password.size() > 8 || channel < 1 || channel > 16) {
    fprintf(stderr, "user and password have at most 8 characters, the channel is 1 to 16\n");
    return 2;
  }
  UniqueFd cmd(connect_to(host, port));
  if (!cmd) return 1;
  unsigned char m[64] = {};
  m[0] = 0x0A;  // REQ_USER_LOGIN, short form
  memcpy(m + 8, user.data(), user.size());
  memcpy(m + 16, password.data(), password.size());
  unsigned char ack[44];
  if (!send_all(cmd.get(), m, 32) || !recv_all(cmd.get(), ack, sizeof ack) || ack[0] != 0xB0) {
    fprintf(stderr, "no login reply\n");
    return 1;
  }
  if (ack[8] != 0) {
    fprintf(stderr, "login refused\n");
    return 3;
  }
  const uint32_t session = ack[16] | ack[17] << 8 | ack[18] << 16 | static_cast<uint32_t>(ack[19]) << 24;
  printf("session %u\n", session);
  memset(m, 0, sizeof m);
  m[0] = 0x11;  // REQ_VIDEO_START: channel-enable bytes at 8, stream-select bytes at 32
  put_u32(m + 4, 17);
  m[8 + channel - 1] = 1;
  if (!send_all(cmd.get(), m, 49)) return 1;

  UniqueFd data(connect_to(host, port));
  if (!data) return 1;
  memset(m, 0, sizeof m);
  m[0] = 0xF1;  // REQ_SUB_CONNECTION, data
  put_u32(m + 8, session);
  m[12] = 1;
  m[13] = static_cast<unsigned char>(channel);
  if (!send_all(data.get(), m, 32)) return 1;

  FILE* vf = vout ? fopen(vout, "wbe") : nullptr;
  FILE* af = aout ? fopen(aout, "wbe") : nullptr;
  if ((vout && !vf) || (aout && !af)) {
    perror("open output");
    return 1;
  }
  // Video is written from the first key frame on, so that the file decodes
  // from its start.
  bool key_seen = false;
  C1Frames frames([&](C1Frames::Kind k, const unsigned char* p, size_t n) {
    if (k == C1Frames::KEY) key_seen = true;
    FILE* f = k == C1Frames::AUDIO ? af : key_seen ? vf : nullptr;
    if (f) fwrite(p, 1, n, f);
  });
  const int64_t end = qel_mono_ms() + seconds * 1000LL;
  int64_t next_beat = 0;
  bool ok = true;
  static unsigned char buf[65536];
  while (ok && qel_mono_ms() < end) {
    if (qel_mono_ms() >= next_beat) {
      unsigned char beat[32] = {0xA1};
      ok = send_all(cmd.get(), beat, sizeof beat);
      next_beat = qel_mono_ms() + 2000;
    }
    pollfd pfd[2] = {{data.get(), POLLIN, 0}, {cmd.get(), POLLIN, 0}};
    if (poll(pfd, 2, 200) <= 0) continue;
    if (pfd[0].revents) {
      ssize_t r = recv(data.get(), buf, sizeof buf, 0);
      if (r <= 0) {
        fprintf(stderr, "data connection closed\n");
        ok = false;
      } else if (!frames.feed(buf, static_cast<size_t>(r))) {
        fprintf(stderr, "not a c1 chunk stream\n");
        ok = false;
      }
    }
    if (pfd[1].revents) {
      ssize_t r = recv(cmd.get(), buf, sizeof buf, 0);  // heartbeat replies
      if (r <= 0) {
        fprintf(stderr, "command connection closed\n");
        ok = false;
      }
    }
  }
  if (vf) fclose(vf);
  if (af) fclose(af);
  printf("chunks=%d video=%d audio=%d dropped=%d\n", frames.chunks, frames.video, frames.audio, frames.dropped);
  return ok ? 0 : 1;
}
