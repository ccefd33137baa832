/*
 * A TCP server that writes the data of received messages to the board's serial port. serialThrFxn
 * loads the settings, binds the listening socket and serves connections one after another. For
 * each one serial_handle_connection takes a single message, checks it, chooses the baud rate,
 * opens the port with setup_com, writes the data and closes the port again. Setting serial_flg
 * makes the loop read the settings file again before an accept. Nothing is sent back to the
 * client.
 */
#include "master/serial_passthrough.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "master/serial_port.h"
#include "platform/sys/sys_dev.h"

std::atomic<int> serial_flg{0};
// Read once when the socket is bound, so a change must come before the thread starts. With 0 the
// system picks a free port.
std::atomic<std::uint16_t> serial_listen_port{SERIAL_PASSTHROUGH_PORT};
// Stays 0 until the socket is listening, then holds the real port number.
std::atomic<std::uint16_t> serial_bound_port{0};

namespace {
const char kSerialCfg[] = "/mnt/apps/configFile/serial.cfg";
// A write to the port that makes no progress for this long is given up.
constexpr int kWriteStallMs = 5000;

// Must accept the same rates as serial_effective_baud, which reports what is really used: 14400 is
// in neither list and becomes 115200 in both.
speed_t speed_code(unsigned int baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
  }
}

// A failed read leaves the default settings in cfg, at the start as well as on a reload; at_start
// only changes the messages.
void load_cfg(scfg* cfg, bool at_start) {
  int rc = serial_read_scfg(cfg);
  if (at_start) {
    if (rc == 0) {
      printf("master: serial init scfg from config success, protocol=%d, const_baudrate=%u\n", cfg->protocol,
             cfg->const_baudrate);
      return;
    }
    QEL_ERR(rc == -2 ? "<w>master: serial init scfg read from config error"
                     : "<w>master: serial init scfg open config file failed");
    *cfg = scfg{};
    printf("<w>master: serial init scfg for default config , protocol=%d, const_baudrate=%u\n", cfg->protocol,
           cfg->const_baudrate);
    return;
  }
  if (rc != 0) {
    QEL_ERR(rc == -2 ? "<w>master: serial change scfg read from config error"
                     : "<w>master: serial change scfg open config file failed");
    *cfg = scfg{};
  }
  printf("serial: reconfig 2, scfg_err=%d, scfg.protocol=%d, scfg.const_baudrate=%u\n", rc, cfg->protocol,
         cfg->const_baudrate);
  if (rc == 0)
    printf("master: serial change scfg from config success, protocol=%d, const_baudrate=%u\n", cfg->protocol,
           cfg->const_baudrate);
}
}  // namespace

unsigned int serial_effective_baud(unsigned int baud) {
  switch (baud) {
    case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600:
      return baud;
    default:
      return 115200;
  }
}

// The file is a raw image of scfg, so the layout of the struct is the file format. Returns -1 when
// it cannot be opened and -2 when it is too short; bytes beyond the struct are ignored.
int serial_read_scfg(scfg* cfg) {
  *cfg = scfg{};
  UniqueFd fd(open(qel_path(kSerialCfg).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  // Read into a separate buffer, so a short file never leaves *cfg half filled.
  uint8_t buf[sizeof(scfg)];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof buf) return -2;
  memcpy(cfg, buf, sizeof buf);
  return 0;
}

int setup_com(unsigned int baudrate, int boardtype) {
  speed_t speed = speed_code(baudrate);
  if (baudrate == 9600) printf("in 9600\n");
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and the descriptor stays
  // non-blocking. The caller owns it and closes it with sys_close.
  int fd = sys_open(serial_device(boardtype), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    QEL_ERR("open serial device");
    return -1;
  }
  termios t{};
  // When the attributes cannot be read, the line settings are skipped and the descriptor is still
  // returned.
  if (tcgetattr(fd, &t) == 0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // The size bits are a field and must be cleared before CS8 is set. The result is 8 data bits,
    // no parity and one stop bit.
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~(INPCK | ISTRIP);
    tcsetattr(fd, TCSANOW, &t);
    // Output processing is turned off so that bytes leave unchanged; otherwise a 0x0A could be
    // sent as 0x0D 0x0A.
    t.c_oflag &= ~OPOST;
    // With IXON off, a received 0x13 cannot halt the output.
    t.c_iflag &= ~(INLCR | ICRNL | IGNCR | IXON | IXOFF | IXANY);
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    t.c_cc[VTIME] = 10;
    t.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void serial_handle_connection(int conn, const scfg& cfg, int boardtype) {
  uint8_t msg[SERIAL_MSG_MAX];
  memset(msg, 0, sizeof msg);
  // A message must arrive whole in this one recv; a shorter piece is dropped by the length checks
  // below.
  ssize_t len = recv(conn, msg, sizeof msg, 0);
  if (len <= 0) {
    QEL_ERR("serial: recv");
    return;
  }
  // The length is tested first, so the signature and the type byte are compared only when they
  // were received.
  if (len < 4 || memcmp(msg, "qel", 3) != 0) {
    printf("bad sync, just drop!\n");
    return;
  }
  if (msg[3] != QEL_RQ_SETSERIALDATA) return;
  if (len < SERIAL_MSG_MIN) {
    printf("bad message, just drop QEL_RQ_SETSERIALDATA!\n");
    return;
  }
  serialdata sd;
  // Copied out because the byte buffer need not be aligned for the struct.
  memcpy(&sd, msg + sizeof(msghead), sizeof sd);
  // The length comes from the client and must lie between 0 and SERIALDATA_MAX before it is used
  // to read sd.data.
  if (sd.data_len < 0 || static_cast<size_t>(sd.data_len) > SERIALDATA_MAX) {
    printf("bad message, just drop QEL_RQ_SETSERIALDATA! data_len=%d\n", sd.data_len);
    return;
  }
  printf("serial: recv_len=%d, scfg.const_baudrate=%u\n", static_cast<int>(len), cfg.const_baudrate);
  // A fixed rate in the settings wins over the message: 9600 there overrides a requested 57600,
  // while 0 lets the message decide.
  unsigned int baud = cfg.const_baudrate ? cfg.const_baudrate : sd.baudrate;
  int port = setup_com(baud, boardtype);
  if (port < 0) return;
  // Every byte is written and sent before the port is closed.
  if (!serial_write_all(port, sd.data, static_cast<size_t>(sd.data_len), kWriteStallMs)) QEL_ERR("serial: write");
  sys_close(port);
}

void* serialThrFxn(void* arg) {
  // Detached, so nobody may join this thread. It returns only when the socket cannot be set up.
  pthread_detach(pthread_self());
  const int boardtype = arg ? *static_cast<int*>(arg) : 0;
  scfg cfg{};
  load_cfg(&cfg, true);
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    QEL_ERR("socket");
    return nullptr;
  }
  int one = 1;
  // Lets the port be bound again while old connections still linger after a restart; a failure is
  // only reported.
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) QEL_ERR("setsockopt reuse");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(serial_listen_port.load());
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock.get(), 4) != 0) {
    QEL_ERR("bind");
    return nullptr;
  }
  socklen_t alen = sizeof addr;
  // addr is overwritten with the bound address, which supplies the real number when port 0 was
  // asked for.
  getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &alen);
  serial_bound_port = ntohs(addr.sin_port);
  for (;;) {
    printf("serial: serial_flg=%d\n", serial_flg.load());
    if (serial_flg.load()) {
      printf("serial: reconfig 1\n");
      load_cfg(&cfg, false);
      printf("serial: reconfig 3\n");
      serial_flg = 0;
    }
    fflush(stdout);
    // The connection is handled in this thread and closed by UniqueFd at the end of each pass, so
    // two clients never use the serial port at once; others wait in the listen queue.
    UniqueFd conn(accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      QEL_ERR("serial: accept");
      usleep(100000);  // never spin on a failing accept
      continue;
    }
    // A client that connects and sends nothing cannot hold the port.
    timeval tv{2, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serial_handle_connection(conn.get(), cfg, boardtype);
  }
}
