// Connections served side by side; see http_server.h.
#include "onvif/http_server.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/mono_clock.h"
#include "onvif/onvif_soap.h"
#include "onvif/request_limits.h"

namespace {
struct Connection {
  SOAP_SOCKET socket;
  int64_t accepted_ms;
};

// The accepted connections not yet taken by a worker, and the number of
// waiting workers that no queued connection is meant for: the listener
// accepts only while one is free, so a worker takes each at once.
struct Queue {
  std::mutex mu;
  std::condition_variable work, idle;
  std::deque<Connection> pending;
  int waiting = 0;
};

void serve_connections(Queue* q, struct soap* soap) {
  for (;;) {
    Connection c;
    {
      std::unique_lock<std::mutex> lk(q->mu);
      q->waiting++;
      q->idle.notify_one();
      q->work.wait(lk, [q] { return !q->pending.empty(); });
      c = q->pending.front();
      q->pending.pop_front();
    }
    soap->socket = c.socket;
    onvif_request_deadline(soap, c.accepted_ms + kOnvifRequestDeadlineS * 1000);
    soap_serve(soap);
    if (onvif_request_expired(soap))
      fprintf(stderr, "onvif_server: request on socket %d not complete after %d s, closed\n", c.socket,
              kOnvifRequestDeadlineS);
    soap_destroy(soap);
    soap_end(soap);
    soap_force_closesock(soap);
  }
}

// An accept error that says the listening socket itself is unusable.
bool accept_fatal(int err) { return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP; }
}  // namespace

void onvif_http_serve(struct soap* listener) {
  listener->socket_flags = MSG_NOSIGNAL;  // a client gone before its answer is no SIGPIPE
  listener->recv_timeout = kOnvifReadTimeoutS;
  listener->send_timeout = kOnvifSendTimeoutS;
  onvif_limit_requests(listener);
  auto* q = new Queue();  // lives as long as the workers, for the process
  for (int i = 0; i < kOnvifHttpWorkers; i++) {
    struct soap* w = soap_copy(listener);
    if (!w) {
      fprintf(stderr, "onvif_server: no context for worker %d\n", i);
      continue;
    }
    soap_set_namespaces(w, namespaces);
    std::thread(serve_connections, q, w).detach();
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(q->mu);
      q->idle.wait(lk, [q] { return q->waiting > 0; });
    }
    SOAP_SOCKET s = soap_accept(listener);
    fprintf(stderr, "Socket connection successful: slave socket = %d\n", s);
    if (!soap_valid_socket(s)) {
      soap_print_fault(listener, stderr);
      if (accept_fatal(listener->errnum)) return;
      // Out of descriptors, an aborted connection, ...: wait a little and
      // serve on.
      struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    listener->socket = SOAP_INVALID_SOCKET;  // the worker's now
    {
      std::lock_guard<std::mutex> lk(q->mu);
      q->pending.push_back({s, qel_mono_ms()});
      q->waiting--;
    }
    q->work.notify_one();
  }
}
