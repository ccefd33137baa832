// Raw TCP stream server: serves the MPEG transport stream of the main ring to
// up to eight TCP clients, each from the next frame on, without a request.
// The listener starts one client thread per connection; each reads the ring
// as its own reader slot and sends every frame in pieces of 32 TS packets.
// A client that has taken no data for the stall time is dropped, so clients
// that never read cannot keep new ones out; one that reads slowly stays and
// loses the frames the writer overtakes.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "libsrc/frame_ring.h"

enum {
  QMN_TCP_CLIENTS = 8,
  QMN_TCP_DEFAULT_PORT = 1234,  // used when the configured port is 1024 or less
  QMN_TCP_PIECE = QEL_RING_PIECE,  // 32 TS packets: the most one send takes
  QMN_STALL_DEFAULT_S = 10,        // as the RTSP server's interleaved players
  QMN_STALL_LOOK_MS = 250,         // how often a blocked send looks at what the client took
};

// How long a stream client (raw TCP, c1 data connection) may take no data
// while bytes wait for it before it is dropped: QEL_STREAM_STALL_TIMEOUT
// seconds, default 10.
int qmn_stall_timeout_s();

// The stall watch of one stream client. What the client has taken is what
// its end has acknowledged: the bytes the socket accepted less the bytes
// still in the socket's queue. The clock runs only while something waits.
struct StreamStall {
  int limit_ms;
  int64_t progress_ms;  // when it last took data, or had nothing waiting
  int64_t looked_ms;    // when what it had taken was last looked at
  uint64_t sent;        // bytes the socket has accepted
  uint64_t taken;       // of them, what the client had taken at the last look
  bool stalled;         // it has taken nothing for limit_ms (stays set)
};
void qmn_stall_start(StreamStall* st, int limit_s);
// Looks at what the client has taken: true once it is stalled (its socket is
// then set to be reset when it is closed).
bool qmn_stall_check(StreamStall* st, int sock);
// Sends up to n bytes without blocking on the socket, waiting for room while
// the client takes data (what it took is looked at before the bytes go out,
// unless that was done less than QMN_STALL_LOOK_MS ago, and whenever the
// socket is full): the bytes sent, fewer than n once the client is
// stalled or, with first_byte_ms >= 0, when none of them went out within
// first_byte_ms; -1 when a send failed (errno tells why).
ssize_t qmn_send_watched(int sock, const unsigned char* p, size_t n, int flags, StreamStall* st,
                         int first_byte_ms);

// One client slot of the listener.
struct send_env_array {
  pthread_t thread;
  int index;  // also the client's reader slot in the ring
  int sock;   // -1 when the slot is free
  Qel_Ring_Buffer* ring;
  std::atomic<int>* quit_flag;
  pthread_mutex_t* mutex;  // the listener's slot mutex
  int* conn_counter;       // the object's; changed under *obj_mutex as well
  pthread_mutex_t* obj_mutex;
  bool joinable;  // a client thread was started on the slot and not yet joined
  int stall_s;    // the stall time
};

// Sends len bytes in pieces of at most QMN_TCP_PIECE, each piece completed
// over partial sends: the number of bytes sent before an error (or, with a
// stall watch, before the client stalled), or -2 for invalid arguments
// (negative socket, null bytes, length 0).
ssize_t send_package(int sock, const unsigned char* buf, size_t len, int flags, StreamStall* stall = nullptr);

// The port the servers of this library listen on: 1024 or less gives 1234.
uint16_t qmn_stream_port(uint16_t configured);
// The listening socket of a stream server on all addresses: address reuse,
// the send buffer doubled (accepted connections inherit it); the listening
// descriptor, or -1 after the error line.
int qmn_stream_listen(uint16_t port, int backlog);
// Waits up to 2 seconds for a connection and accepts it: its descriptor, or
// -1 when none came or the accept failed (with its lines).
int qmn_stream_accept(int lsock, sockaddr_in* from);
void qmn_sleep_ms(long ms);

// Sends one held frame piece by piece from a copy, so that a client that
// stops reading never gets bytes the writer has overwritten meanwhile: an
// overtaken frame is abandoned at the piece boundary. 1 sent whole, 0
// abandoned, -1 the connection failed or the client stalled (stall->stalled).
int qmn_send_held_frame(int sock, Qel_Ring_Buffer* ring, const Qel_Ring_Held* held, unsigned char* piece,
                        const char* who, StreamStall* stall);

void* sendThread(void* arg);  // send_env_array
