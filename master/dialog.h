// One control connection on TCP 4010: one receive, the header check, the
// dispatch of the request code through a table of handlers, at most one
// reply, the close, and then what the request asked for (apply the network
// settings, save the settings, ask the main loop for a restart).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// The argument of each control thread: its connection and the flags shared
// with the main loop. Each thread owns its block and frees it.
struct DialogArgs {
  int fd;
  std::atomic<int>* net_cfg_flg;
  std::atomic<int>* restart_flg;
  std::atomic<int>* serial_flg;
  std::atomic<int>* connect_flg;
  std::atomic<int>* dynamic_flg;
  int* save_status;
  pthread_mutex_t* mutex;
  std::atomic<int>* restart_needed;
};

// The receive buffer (one more byte terminates a text request) and the
// reply area.
#define DIALOG_RECV_SIZE 8772
#define DIALOG_REPLY_SIZE 8572

// One request as its handler sees it. A handler changes settings (under the
// settings lock) and says what its connection needs afterwards; it never
// writes the shared flags itself, so one connection cannot cancel what
// another one asked for.
struct DialogRequest {
  DialogArgs* args;
  int fd;
  const std::uint8_t* msg;  // the whole message, header included
  int len;
  bool save;     // rewrite qelcfgEnc.system2 and restart the encoder
  bool live;     // with save: the change is already live, no restart needed
  bool network;  // apply and save the network settings, then restart
  bool closed;   // the handler closed the connection itself
};

typedef void (*DialogHandler)(DialogRequest* rq);

// One row of the dispatch table: the request code, its name for the log,
// the shortest message it accepts (header included) and its handler. A
// shorter message is dropped before the handler runs, with the common
// "bad message" line, or with the request's own line when short_line is
// given (it receives the message length).
struct DialogEntry {
  std::uint8_t code;
  const char* name;
  int minlen;
  DialogHandler handler;
  void (*short_line)(int len);
};

// A group of rows kept by the module that serves those requests. The
// dispatch table is the list of groups in dialog.cpp: a module adds its
// requests with one group and one line there.
struct DialogRows {
  const DialogEntry* rows;
  std::size_t count;
};
// The settings requests (dialog_settings.cpp).
extern const DialogRows dialog_settings_rows;

// The row of a request code, or nullptr when the code is not served.
const DialogEntry* dialog_find(std::uint8_t code);
// Sends "qel", the reply code of rq_code and the body in one send; the
// number of bytes sent, or -1 ("send failed" logged).
int dialog_reply(int fd, std::uint8_t rq_code, const void* body, std::size_t len);
// What a served request asked for, once its connection is closed.
void dialog_after_close(DialogRequest* rq);
// Serves the one request of args->fd: receive, check, dispatch, reply,
// close, then what the request asked for. Frees nothing.
void dialog_serve(DialogArgs* args);
// The thread entry: detaches itself, serves one request, frees its block
// and ends.
void* dialog_service(void* args);
