#include "master/dialog.h"
#include "master/net_apply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/msghead.h"
#include "common/scoped_lock.h"
#include "master/net_cfg.h"
#include "master/settings.h"

namespace {

// The served requests, one group per module. Codes without a row do
// nothing.
const DialogRows* const kDialogTables[] = {
    &dialog_settings_rows,
};

}  // namespace

const DialogEntry* dialog_find(std::uint8_t code) {
  for (const DialogRows* t : kDialogTables)
    for (std::size_t i = 0; i < t->count; i++)
      if (t->rows[i].handler && t->rows[i].code == code) return &t->rows[i];
  return nullptr;
}

int dialog_reply(int fd, std::uint8_t rq_code, const void* body, std::size_t len) {
  std::uint8_t reply[DIALOG_REPLY_SIZE];
  memset(reply, 0, sizeof reply);
  if (len > sizeof reply - sizeof(msghead)) len = sizeof reply - sizeof(msghead);
  msghead h = msghead_make(qel_reply_code(rq_code));
  memcpy(reply, &h, sizeof h);
  if (len) memcpy(reply + sizeof h, body, len);
  ssize_t n = send(fd, reply, sizeof h + len, MSG_NOSIGNAL);
  if (n < 0) {
    QEL_ERR("send failed");
    return -1;
  }
  return static_cast<int>(n);
}

void* dialog_service(void* p) {
  std::unique_ptr<DialogArgs> args(static_cast<DialogArgs*>(p));
  pthread_detach(pthread_self());
  dialog_serve(args.get());
  return nullptr;
}

void dialog_serve(DialogArgs* args) {
  DialogRequest rq{};
  rq.args = args;
  rq.fd = args->fd;
  // No peer holds the thread for ever.
  timeval tv{2, 0};
  setsockopt(rq.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[DIALOG_RECV_SIZE + 1]());
  ssize_t n = recv(rq.fd, buf.get(), DIALOG_RECV_SIZE, 0);
  if (n > 0) {
    // "qel" and a code byte; a shorter message has no code.
    if (!msghead_valid(buf.get(), static_cast<size_t>(n))) {
      QEL_ERR("bad message, just drop!");
    } else {
      {
        ScopedLock lock(args->mutex);
        *args->connect_flg = 1;
      }
      std::uint8_t code = buf[3];
      printf("master:message len=%d ,command=0x%02x \n", static_cast<int>(n), code);
      fflush(stdout);
      rq.msg = buf.get();
      rq.len = static_cast<int>(n);
      if (const DialogEntry* e = dialog_find(code)) {
        if (rq.len >= e->minlen) e->handler(&rq);
        else if (e->short_line) e->short_line(rq.len);
        else QEL_ERR("bad message, just drop %s:!\n", e->name);
      }
    }
  }
  if (!rq.closed) close(rq.fd);
  dialog_after_close(&rq);
}

void dialog_after_close(DialogRequest* rq) {
  DialogArgs* args = rq->args;
  // The network settings, then the settings file; the restart is asked for
  // only once the file is written, so a restarted encoder always reads the
  // new settings.
  if (rq->network || args->net_cfg_flg->exchange(0)) {
    // One apply at a time with the discovery thread's, from a copy taken
    // under the settings lock (a DHCP client may take seconds).
    int r = net_apply_now();
    if (r != 0) printf("thread net_modify() failed");
    printf("main: thread after net_modify()!! ");
    fflush(stdout);
    ScopedLock lock(args->mutex);
    *args->restart_needed = 1;
    *args->restart_flg = 2;
  }
  if (rq->save) {
    save_params2(MASTER_CFG_SYSTEM2);
    printf("main: thread after save_params2()!! ");
    fflush(stdout);
    ScopedLock lock(args->mutex);
    if (rq->live) *args->dynamic_flg = 1;
    else *args->restart_needed = 1;
    *args->restart_flg = 2;
  }
}
