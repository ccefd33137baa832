// fuzz-options: -max_len=65536
// The RTMP publisher's reading of its server: the server's side of the
// handshake, its answers to connect, createStream and publish, and what it
// sends while the stream is published. The input is everything the server
// sends, handed to the publisher's transport through a socket pair and
// ended by the server's close, so that no wait is ever reached.
#include <librtmp/log.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libsrc/rtmp_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RTMP* r = [] {
    signal(SIGPIPE, SIG_IGN);
    rtmp_log_install();
    RTMP* s = RTMP_Alloc();
    RTMP_Init(s);
    return s;
  }();
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The socket pair's buffer holds the largest input whole.
  for (size_t off = 0; off < size;) {
    const ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);

  // librtmp keeps pointers into the URL while the session lives.
  static char url[64];
  strcpy(url, "rtmp://127.0.0.1:1935/live/fuzzkey");
  RtmpLink link;
  link.rtmp = r;
  if (RTMP_SetupURL(r, url)) {
    RTMP_EnableWrite(r);
    if (rtmp_link_open(&link, sv[0]) && rtmp_link_publish(&link)) {
      while (rtmp_link_poll(&link)) {
      }
    }
  } else {
    close(sv[0]);
  }
  rtmp_link_close(&link, false);
  close(sv[1]);
  return 0;
}
