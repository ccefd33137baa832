// c1 protocol server: command connections log in, choose channels and keep
// alive with heartbeats; sub connections of a session either receive the
// stream (the main ring's c1 chunks, sent unchanged) or only wait. One
// thread per TCP connection, up to 256 connections. Session ids are random,
// so that a sub connection cannot name a session it was not given; a
// connection that has not logged in within the login time is closed, and a
// data connection whose client takes nothing for the stall time is dropped.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libsrc/c1_proto.h"
#include "libsrc/frame_ring.h"

enum {
  C1_TABLE_SIZE = 256,
  C1_SUBRINGS = 8,
  C1_STAGE = 8192 + QEL_RING_PIECE,  // a whole chunk plus one copied piece
  C1_LOGIN_DEFAULT_S = 10,
};

// How long a connection may go without logging in (or naming its session as
// a sub connection) before it is closed, whatever it sends:
// QEL_C1_LOGIN_TIMEOUT seconds, default 10.
int c1_login_timeout_s();

struct C1Service;

// One accepted connection.
struct service_env_array {
  C1Service* ctx;
  int index;
  std::atomic<uint32_t> session;  // 0 = none
  std::atomic<bool> logged_in;
  pthread_t thread;
  std::atomic<uint32_t> channel_bits;  // command connections
  unsigned channel;                    // data sub connections
  std::atomic<int> sock;               // -1 = entry free
  int data_sock;
  int other_sock;
  std::atomic<int> state;  // 0 none, 1 running, 2 ended
  int subchannels;
  in_addr peer;
  // The session's command connection (sub connections), and the session id
  // it had when this sub connection named it: the entry may be reused.
  service_env_array* cmd;
  uint32_t cmd_session;
  bool joinable;  // a thread was started on the entry and not yet joined
};

// Shared by the listener and every connection thread.
struct C1Service {
  service_env_array* table;
  Qel_Ring_Buffer* ring;
  Qel_Ring_Buffer** subring[C1_SUBRINGS];
  std::atomic<int>* quit_flag;
  pthread_mutex_t mutex;  // the table mutex
  int* conn_counter;
  pthread_mutex_t* obj_mutex;  // guards *conn_counter and the sub-channel ring slots
  int size;
  C1Credentials cred;
  int login_timeout_s;
  int stall_s;  // data connections' stall time
};

void* serviceThrFxn(void* arg);  // service_env_array
int getchannelStatus(const service_env_array* data);
int senddata(service_env_array* data);
