// The publishing object's monitor thread: started by qel_mmnp_start, joined by
// qel_mmnp_stop / qel_mmnp_close. It builds the environment record of the
// configured network type's sender, starts the sender thread(s), waits until a
// listening sender is ready, joins it, and decides whether to run it again.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libsrc/frame_ring.h"

struct conn_client;
struct Qel_Mmnp_Object;

// Start handshake: the monitor holds `mutex` while it starts a sender and
// waits on `cond` until `ready` is set; the sender sets it (once ready, or
// when its start-up failed) with qmn_handshake_signal.
void qmn_handshake_signal(pthread_mutex_t* mutex, pthread_cond_t* cond, int* ready);

// Raw TCP listener.
struct TcpEnv {
  char* url;
  char* reserved_dest;
  uint16_t port;
  pthread_mutex_t* mutex;  // handshake
  pthread_cond_t* cond;
  std::atomic<int>* quit_flag;
  int* conn_counter;
  pthread_mutex_t* obj_mutex;
  Qel_Ring_Buffer* ring;
  int* ready;  // handshake predicate
};

// c1 server: the TCP fields, then the sub-channel rings (channel 0 sub 0,
// channel 0 sub 1, channel 1 sub 0, ... channel 3 sub 1) and their count.
struct C1Env {
  char* url;
  char* reserved_dest;
  uint16_t port;
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  std::atomic<int>* quit_flag;
  int* conn_counter;
  pthread_mutex_t* obj_mutex;
  Qel_Ring_Buffer* ring;
  Qel_Ring_Buffer** subring[8];
  int subchannels;
  int* ready;
};

// Demand service (TCP 8066).
struct DemandEnv {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  std::atomic<int>* quit_flag;
  conn_client* client;
  int* ready;
};

// UDP sender: the demand fields, the main ring and the object mutex (held
// while the sender compares and copies the UDP destination).
struct UdpEnv {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  std::atomic<int>* quit_flag;
  conn_client* client;
  int* ready;
  Qel_Ring_Buffer* ring;
  pthread_mutex_t* obj_mutex;
};

// RTMP publisher.
struct RtmpEnv {
  char* url;
  int width;
  int height;
  int video_compress;
  int frame_type;
  int bits;
  int32_t* samplerate;
  int channels;
  int audio_compress;
  std::atomic<int>* quit_flag;
  Qel_Ring_Buffer* ring;
  Qel_Mmnp_Object* hQmn;
};

// Sender thread entries (argument: the environment record); each returns
// (void*)0, or (void*)-1 after a failure, and sets the stop flag when it ends.
void* qmn_demandThrFxn(void* arg);  // DemandEnv
void* qmn_udpThrFxn(void* arg);     // UdpEnv
void* qmn_tcpThrFxn(void* arg);     // TcpEnv
void* qmn_c1ThrFxn(void* arg);      // C1Env
void* qmn_rtspThrFxn(void* arg);    // RtspEnv (not copied)
void* qmn_rtmpThrFxn(void* arg);    // RtmpEnv

// Thread entry (argument: the Qel_Mmnp_Object); returns (void*)0, or
// (void*)-1 after a failure.
void* qmn_monitor(void* arg);
