/*
 * Drives a serial line through termios. setup_port builds one settings record from its arguments
 * and keeps the settings it found in g_oldtio, which reset_port puts back. write_data relies on
 * serial_write_all, which leaves the cause of a failure in errno for the message. There is one
 * saved record per process, so a second setup_port, on whatever descriptor, replaces it.
 */
#include "master/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "common/serial_records.h"
#include "master/board_helpers.h"
#include "master/serial_passthrough.h"
#include "platform/sys/sys_dev.h"

namespace {
// The port's settings before setup_port changed them.
termios g_oldtio;
// False until setup_port has read a port's settings, so reset_port never applies the zeroed
// record.
bool g_oldtio_kept = false;
// A write to the port that makes no progress for this long is given up.
constexpr int kWriteStallMs = 5000;
}  // namespace

const char* serial_device(int boardtype) { return boardtype_is_dm8107enc(boardtype) ? "/dev/ttyO1" : "/dev/tts/1"; }

bool serial_write_all(int fd, const std::uint8_t* data, std::size_t len, int stall_ms) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = sys_write(fd, data + done, len - done);
    if (n > 0) {
      // After a short write the rest is tried at once: with 60 of 100 bytes taken, the next call
      // sends 40 from offset 60.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // Reached when the port took nothing. Each wait gets the whole stall_ms, so the limit applies
    // to one stall and not to the total time.
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, stall_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // poll does not set errno on a time-out, so the caller's message needs it set here.
      if (r == 0) errno = ETIMEDOUT;
      return false;
    }
  }
  return tcdrain(fd) == 0;
}

speed_t speed_to_flag(int baud) {
  switch (baud) {
    case 921600: return B921600;
    case 460800: return B460800;
    case 230400: return B230400;
    case 115200: return B115200;
    case 57600: return B57600;
    case 38400: return B38400;
    case 19200: return B19200;
    case 9600: return B9600;
    case 4800: return B4800;
    case 2400: return B2400;
    case 1800: return B1800;
    case 1200: return B1200;
    case 600: return B600;
    case 300: return B300;
    case 150: return B150;
    case 110: return B110;
    case 75: return B75;
    case 50: return B50;
    default:
      printf("[serialCfg]: Unsupported baudrate, use 38400 instead!\n");
      return B38400;
  }
}

int setup_port(int fd, int baud, int databits, int parity, int stopbits) {
  termios old{};
  if (tcgetattr(fd, &old) != 0) return -1;
  // Stored before the arguments are checked; a rejected value still leaves the port itself
  // unchanged, because tcsetattr runs only after the checks.
  g_oldtio = old;
  g_oldtio_kept = true;
  termios t = old;
  cfmakeraw(&t);
  speed_t speed = speed_to_flag(baud);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // CLOCAL ignores the modem control lines, so a cable without carrier detect does not hold up
  // reads; CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CSIZE;
  switch (databits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: errno = EINVAL; return -1;
  }
  switch (parity) {
    case 0: t.c_cflag &= ~PARENB; t.c_iflag &= ~INPCK; break;
    case 1: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case 2: t.c_cflag |= PARENB; t.c_cflag &= ~PARODD; t.c_iflag |= INPCK; break;
    default: errno = EINVAL; return -1;
  }
  switch (stopbits) {
    case 1: t.c_cflag &= ~CSTOPB; break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: errno = EINVAL; return -1;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  tcflush(fd, TCIOFLUSH);
  return 0;
}

int reset_port(int fd) {
  if (!g_oldtio_kept) return -1;
  return tcsetattr(fd, TCSANOW, &g_oldtio) == 0 ? 0 : -1;
}

int getBaud(void) {
  scfg cfg{};
  if (serial_read_scfg(&cfg) != 0) return -1;
  int baud = static_cast<int>(cfg.const_baudrate);
  printf("[serialCfg]: baudrate = %d\n", baud);
  return baud;
}

int write_data(int fd, const void* buf, int len) {
  if (len <= 0) return 0;
  if (!serial_write_all(fd, static_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len), kWriteStallMs)) {
    fprintf(stderr, "[serialCfg]: Write error %s\n", strerror(errno));
    return -1;
  }
  return len;
}

int read_data(int fd, char* buf, int size) {
  if (size <= 0) return -1;
  ssize_t n;
  do {
    // One byte is held back for the terminator: with size 64 at most 63 bytes are read, so buf[n]
    // is at most buf[63].
    n = sys_read(fd, buf, static_cast<std::size_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fprintf(stderr, "[serialCfg]: Read error %s\n", strerror(errno));
    buf[0] = 0;
    return -1;
  }
  buf[n] = 0;
  return static_cast<int>(n);
}
