// A control request served the way a connection is: the message written to
// one end of a socket pair, the connection's code run on the other, then
// the reply and the flags the connection left for the main loop.
#pragma once
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/qel_path.h"
#include "common/status_records.h"
#include "master/dialog.h"
#include "master/lifecycle.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"

inline std::string msg(std::uint8_t code, const void* body = nullptr, size_t len = 0) {
  std::string m = "qel";
  m += static_cast<char>(code);
  if (len) m.append(static_cast<const char*>(body), len);
  return m;
}

template <typename T>
std::string msg_of(std::uint8_t code, const T& rec) {
  return msg(code, &rec, sizeof rec);
}

// A board for control requests under the test's root: the settings
// directory, the two FIFOs to the encoder, the default settings, network
// settings and status record of a VGA board (type 3) without an identity
// EEPROM. False when a FIFO cannot be made.
inline bool control_board_prepare() {
  qel_mkdirs(qel_path("/mnt/apps/configFile"));
  qel_mkdirs(qel_path("/dev/shm"));
  for (const char* f : {"/dev/shm/fifo_m2s_video", "/dev/shm/fifo_m2s_dynamicset"})
    if (mkfifo(qel_path(f).c_str(), 0666) != 0) return false;
  settings_record rec;
  settings_defaults(&rec);
  settings_to_globals(&rec);
  g_netext = netext{200, 0, "Unset", "", ""};
  net_cfg = defNetCfg;
  qelstatus_init(&qelstatus);
  qelstatus.bdinfo.boardtype = 3;
  g_board_v2 = 0;
  g_boardtype = 3;
  return true;
}

struct ServedRequest {
  std::string reply;
  int restart_flg, dynamic_flg, restart_needed, serial_flg, connect_flg;
};

// save_status: the recording enable the connection sees (and may change).
inline ServedRequest serve_control_request(const std::string& m, int* save_status = nullptr) {
  ServedRequest r{};
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
  if (write(sv[0], m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
    close(sv[0]);
    close(sv[1]);
    return r;
  }
  std::atomic<int> net{0}, restart{0}, serial{0}, connect{0}, dynamic{0}, needed{0};
  int own_status = 0;
  pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
  DialogArgs args{sv[1], &net, &restart, &serial, &connect, &dynamic, save_status ? save_status : &own_status, &mx,
                  &needed};
  dialog_serve(&args);
  char buf[16384];
  ssize_t n;
  while ((n = read(sv[0], buf, sizeof buf)) > 0) r.reply.append(buf, static_cast<size_t>(n));
  close(sv[0]);
  r.restart_flg = restart, r.dynamic_flg = dynamic, r.restart_needed = needed;
  r.serial_flg = serial, r.connect_flg = connect;
  return r;
}
