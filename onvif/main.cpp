// onvif_server: the ONVIF service. SOAP 1.2 over HTTP on TCP 5555, one
// connection at a time, and WS-Discovery on UDP 3702 in a thread of its own.
// Started from outside the system with no arguments.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

namespace {
// A client that stalls is dropped after this long; a request body larger
// than this is refused.
constexpr int kIoTimeoutS = 10;
constexpr unsigned long kMaxRequestBytes = 1 << 20;

// An accept error that says the listening socket itself is unusable.
bool accept_fatal(int err) { return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP; }
}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  soap_set_port(5555);
  {
    std::lock_guard<std::mutex> lk(devstate_mutex);
    soap_refresh_device();
  }
  pthread_t tid;
  if (pthread_create(&tid, nullptr, discover_probe, nullptr) != 0) perror("Fail to create thread!");

  struct soap soap;
  soap_init(&soap);
  soap_set_namespaces(&soap, namespaces);
  soap.bind_flags = SO_REUSEADDR;
  soap.socket_flags = MSG_NOSIGNAL;  // a client gone before its answer is no SIGPIPE
  soap.recv_timeout = kIoTimeoutS;
  soap.send_timeout = kIoTimeoutS;
  soap.recv_maxlength = kMaxRequestBytes;
  SOAP_SOCKET m = soap_bind(&soap, nullptr, soap_port, 100);
  if (!soap_valid_socket(m)) {
    soap_print_fault(&soap, stderr);
    soap_done(&soap);
    return 1;
  }
  fprintf(stderr, "Socket connection successful: master socket = %d\n", m);
  for (;;) {
    SOAP_SOCKET s = soap_accept(&soap);
    fprintf(stderr, "Socket connection successful: slave socket = %d\n", s);
    if (!soap_valid_socket(s)) {
      soap_print_fault(&soap, stderr);
      if (accept_fatal(soap.errnum)) break;
      // Out of descriptors, an aborted connection, ...: wait a little and
      // serve on.
      struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    soap_serve(&soap);
    soap_destroy(&soap);
    soap_end(&soap);
  }
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  fprintf(stderr, "onvif_server: accept failed, exit\n");
  return 1;
}
