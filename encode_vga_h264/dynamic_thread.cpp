// The register service thread: one request per connection on TCP 8068.
#include "encode_vga_h264/dynamic_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "encode_vga_h264/capture_thread.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/slave.h"
#include "platform/board/capture_if.h"
#include "platform/board/i2c_if.h"
#include "platform/sys/sys_dev.h"


namespace {

// Header and body are joined in one buffer and sent with one call. Together they must fit in
// DYNAMIC_BUF_SIZE; the callers pass fixed-size records.
void send_reply(int connfd, uint8_t code, const void* body, size_t n) {
  uint8_t sendbuf[DYNAMIC_BUF_SIZE];
  msghead h = msghead_make(code);
  memcpy(sendbuf, &h, sizeof h);
  memcpy(sendbuf + sizeof h, body, n);
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise SIGPIPE
  // could end the process. A short or failed send is only logged, as the connection is closed
  // right afterwards.
  ssize_t r = send(connfd, sendbuf, sizeof h + n, MSG_NOSIGNAL);
  if (r != static_cast<ssize_t>(sizeof h + n)) printf("sendto err =%d \n", static_cast<int>(r));
}

// A register request's body, or false when the request is not a whole
// register record. The count is clamped to the table (0 .. max) so that no
// request reads or writes past its record.
bool reg_request(const uint8_t* buf, int len, int max, capture_reg_param* p) {
  // The record is checked twice: by the received length and by its own len field. It is copied out
  // of the byte buffer, so its fields can be read without alignment concerns.
  if (len != CAPREG_REQ_LEN) return false;
  memcpy(p, buf + sizeof(msghead), sizeof *p);
  if (p->len != static_cast<int32_t>(sizeof *p)) return false;
  // A count of -3 becomes 0, which makes the register loops do nothing; a count above max becomes
  // max.
  p->count = static_cast<int16_t>(std::clamp<int>(p->count, 0, max));
  return true;
}

// The 7-bit chip address of an I2C request (0: none).
int i2c_addr(const capture_reg_param* p) { return (p->addr >> 1) & 0xFF; }

// HDMI and DVI boards address a chip by number; on the VGA board the call takes no chip address,
// so addr is ignored. Other boards get -1, which the callers treat as a failed access.
int i2c_write(int boardType, Capture_Handle h, int addr, int reg, int val) {
  if (boardType == BOARD_HDMI || boardType == BOARD_DVI) return Capture_seti2cReg(h, addr, reg, val);
  if (boardType == BOARD_VGA) return Capture_setReg(h, reg, val);
  return -1;
}

int i2c_read(int boardType, Capture_Handle h, int addr, int reg, int* val) {
  if (boardType == BOARD_HDMI || boardType == BOARD_DVI) return Capture_geti2cReg(h, addr, reg, val);
  if (boardType == BOARD_VGA) return Capture_getReg(h, reg, val);
  return -1;
}

void set_i2c(const uint8_t* buf, int len, int boardType, Capture_Handle h) {
  capture_reg_param p;
  // A malformed request is dropped without a reply; the peer just sees the connection close.
  if (!reg_request(buf, len, CAPREG_I2C_MAX, &p)) return;
  int addr = i2c_addr(&p);
  if (!addr || !h) return;
  for (int i = 0; i < p.count; i++) {
    if (i2c_write(boardType, h, addr, p.reg[i], p.val[i]) != 0) {
      QEL_ERR("seti2creg error!");
      // Stops at the first failure. Registers written before it keep their new values, and the
      // peer is not told.
      break;
    }
    // Each write is followed by a 5 ms pause, so 20 registers take at least 100 ms. The service
    // handles no other request meanwhile.
    usleep(5000);
  }
}

void get_i2c(int connfd, const uint8_t* buf, int len, int boardType, Capture_Handle h) {
  capture_reg_param p;
  if (!reg_request(buf, len, CAPREG_I2C_MAX, &p)) return;
  int addr = i2c_addr(&p);
  if (!addr || !h) return;
  // A full count asks for a dump: the register numbers sent are replaced by 0, 1, 2 and so on.
  // Larger counts land here too, because reg_request() has clamped them to the maximum.
  if (p.count >= CAPREG_I2C_MAX) {
    for (int i = 0; i < CAPREG_I2C_MAX; i++) p.reg[i] = static_cast<uint8_t>(i);
    p.count = CAPREG_I2C_MAX;
  }
  int i = 0;
  for (; i < p.count; i++) {
    int v = 0;
    if (i2c_read(boardType, h, addr, p.reg[i], &v) != 0) {
      QEL_ERR("geti2creg error!");
      break;
    }
    p.val[i] = static_cast<uint8_t>(v);
  }
  // Status is 1 only when the loop got through the whole count. The reply goes out either way;
  // after a failure the remaining entries still hold what the peer sent.
  p.status = i == p.count ? 1 : 0;
  send_reply(connfd, QEL_RS_GETI2CREG, &p, sizeof p);
}

void set_spi(const uint8_t* buf, int len, Capture_Handle h) {
  capture_reg_param p;
  if (!reg_request(buf, len, CAPREG_SPI_MAX, &p) || !h) return;
  for (int i = 0; i < p.count; i++) {
    // Register and value are 16 bits wide and are read from the shared record through helpers, not
    // directly from its reg and val arrays.
    uint16_t r = spi_reg(&p, i), v = spi_val(&p, i);
    if (Capture_setspiReg(h, r, v) != 0) {
      QEL_ERR("setspireg error!");
      printf("%d. capture: set spi_data failed, spi_addr_spi=0x%04hx, spi_data=0x%04x\n", i, r, v);
      break;
    }
    printf("%d. capture: set spi_data success, spi_reg=0x%04hx, spi_data=0x%04hx\n", i, r, v);
  }
}

void get_spi(int connfd, const uint8_t* buf, int len, Capture_Handle h) {
  capture_reg_param p;
  if (!reg_request(buf, len, CAPREG_SPI_MAX, &p) || !h) return;
  int i = 0;
  for (; i < p.count; i++) {
    uint16_t r = spi_reg(&p, i);
    int v = 0;
    if (Capture_getspiReg(h, r, &v) != 0) {
      QEL_ERR("getspireg error!");
      printf("%d. capture: get spi_data failed, spi_reg=0x%04hx, spi_data=0x%04x\n", i, r, spi_val(&p, i));
      break;
    }
    // The driver returns an int, of which the low 16 bits are stored: 0x12345 would go back as
    // 0x2345.
    spi_set_val(&p, i, static_cast<uint16_t>(v));
    printf("%d. capture: get spi_data success, spi_reg=0x%04hx, spi_data=0x%04x\n", i, r, v & 0xFFFF);
  }
  // Same rule as for I2C; a count of 0 also reports 1, since nothing was left unread.
  p.status = i == p.count ? 1 : 0;
  send_reply(connfd, QEL_RS_GETSPIREG, &p, sizeof p);
}

void get_videodim(int connfd, Capture_Handle h) {
  if (!h) return;
  capture_video_windows w;
  // Zeroed so that a field the driver leaves alone does not send stale stack bytes to the peer.
  memset(&w, 0, sizeof w);
  int r = Capture_getVideoWindows(h, &w);
  if (r == -1) {
    printf("capture: dynamic get capdim error, return=%d\n", r);
    return;
  }
  send_reply(connfd, QEL_RS_GETVIDEODIM, &w, sizeof w);
}

void set_videodim(const uint8_t* buf, int len, Capture_Handle h) {
  // Only a minimum length is required here; extra bytes are ignored, unlike in register requests,
  // whose length must match exactly.
  if (len < static_cast<int>(sizeof(msghead) + sizeof(capture_video_windows))) {
    QEL_ERR("bad message, just drop, QEL_RQ_SETVIDEODIM");
    return;
  }
  capture_video_windows w;
  memcpy(&w, buf + sizeof(msghead), sizeof w);
  if (!h) return;
  // capturedim.cfg keeps each value in 16 bits: a window that does not fit
  // would be saved as other numbers, so it is neither applied nor saved.
  for (int32_t v : {w.top, w.left, w.width, w.height}) {
    // A width of 40000 is above 32767 and drops the whole request, while -1 passes and is handled
    // below.
    if (v < INT16_MIN || v > INT16_MAX) {
      QEL_ERR("capture: capture window %d %d %d %d does not fit capturedim.cfg, dropped", w.top, w.left,
              w.width, w.height);
      return;
    }
  }
  // A -1 in either top or left skips the change of the live window; the values are still saved.
  if (w.top != -1 && w.left != -1) {
    int r = Capture_setVideoWindows(h, &w);
    if (r == -1) {
      printf("capture: dynamic set capdim error, return=%d\n", r);
      // Returns before the save, so a window the driver refused does not get into the file.
      return;
    }
    printf("capture: dynamic set capdim success");
  }
  // The window is filed under the video standard the capture device reports at this moment.
  if (save_capdim(Capture_getVideoStd(h), &w) == 0) printf("capture: save captureWin params success");
}

// Returns DYNAMIC_END after a complete save: the encoder ends so that the
// supervisor starts it again with the new timing.
int set_customstd(const uint8_t* buf, int len) {
  if (len < static_cast<int>(sizeof(msghead) + sizeof(capture_customer_param))) {
    QEL_ERR("bad message, just drop, QEL_RQ_SETCUSTOMSTD");
    return DYNAMIC_GO_ON;
  }
  capture_customer_param c;
  memcpy(&c, buf + sizeof(msghead), sizeof c);
  // The capture thread would refuse this timing at the next start: saving it
  // and ending the encoder would only restart it with the built-in timing.
  if (!customstd_valid(&c)) {
    QEL_ERR("capture: custom timing %ux%u at %d fps cannot be captured, dropped", c.width, c.height,
            c.framerate);
    return DYNAMIC_GO_ON;
  }
  // If the save fails, the encoder keeps running with its present timing and is not ended for
  // nothing.
  if (customstd_save(&c) != 0) return DYNAMIC_GO_ON;
  printf("capture: save cparam params success");
  return DYNAMIC_END;
}

void get_customstd(int connfd, Capture_Handle h) {
  if (!h) return;
  capture_customer_param c;
  memset(&c, 0, sizeof c);
  int r = Capture_getCustomerVideoStd(h, &c);
  if (r == -1) {
    printf("capture: dynamic get capdim error, return=%d\n", r);
    return;
  }
  send_reply(connfd, QEL_RS_GETCUSTOMSTD, &c, sizeof c);
}

// The VGA receiver's shutdown write: register 0x1A := 0xC7 of the chip at
// 0x5C, straight over /dev/i2c/0.
void vga_receiver_release() {
  int fd = sys_open("/dev/i2c/0", O_RDWR);
  if (fd < 0) {
    QEL_ERR("<setI2cRegister>Unable to open i2c control file");
    return;
  }
  uint8_t data[2] = {0x1A, 0xC7};
  // The fields are chip address, flags, length and data. Flags 0 means a write, and the two bytes
  // go out as register number, then value.
  i2c_msg msg = {0x5C, 0, 2, data};
  i2c_rdwr_ioctl_data d = {&msg, 1};
  if (sys_ioctl(fd, I2C_RDWR, &d) < 0) QEL_ERR("<set>Unable to send data");
  sys_close(fd);
}

// Lets the capture side go at shutdown when this thread gets there before
// the capture thread's own clean-up.
void exit_steps(int boardType) {
  for (;;) {
    QEL_INFO("dynamicThrFxn clean up!\n");
    fflush(stdout);
    usleep(200);
    // Read again on each pass, so a handle cleared in the meantime, or a count that has reached 2,
    // ends the loop before the device is touched again.
    Capture_Handle h = hCapture;
    if (!h || forecerun.load() == 2) return;
    int on = 1;
    printf("Release capture:FIONBIO ioctl return = %d \n", Capture_ctl(h, CAP_FIONBIO, &on));
    if (boardType == BOARD_VGA) vga_receiver_release();
    if (boardType != BOARD_SDI) return;
    capture_video_windows w = {32, 32, 0, 0};
    Capture_setVideoWindows(h, &w);
    Capture_setspiReg(h, 0, 0x0080);
    Capture_setspiReg(h, 8, 0x0860);
    // If the counter was 0, this pass gets 1 and the loop repeats all the steps; the next pass
    // gets 2, waits a second and makes the last write. If it was already 1, this pass gets 2 at
    // once. A higher value returns without that write.
    int n = ++forecerun;
    printf("dynamic:: SDI enc set forecerun= %d \n", n);
    if (n == 1) continue;
    if (n == 2) {
      sleep(1);
      Capture_setspiReg(h, 8, 0x0820);
    }
    return;
  }
}

}  // namespace

// The caller must have checked that buf holds a valid header, since the code is read from it
// straight away. Unknown codes are ignored without a reply, and only a custom timing request can
// end the service.
int dynamic_handle(int connfd, const uint8_t* buf, int len, int boardType, Capture_Handle hCap) {
  const auto* h = reinterpret_cast<const msghead*>(buf);
  printf("message type=0x%02x len=%d\n", h->code, len);
  int ret = DYNAMIC_GO_ON;
  switch (h->code) {
    case QEL_RQ_SETI2CREG: set_i2c(buf, len, boardType, hCap); break;
    case QEL_RQ_GETI2CREG: get_i2c(connfd, buf, len, boardType, hCap); break;
    case QEL_RQ_SETSPIREG: set_spi(buf, len, hCap); break;
    case QEL_RQ_GETSPIREG: get_spi(connfd, buf, len, hCap); break;
    case QEL_RQ_GETVIDEODIM: get_videodim(connfd, hCap); break;
    case QEL_RQ_SETVIDEODIM: set_videodim(buf, len, hCap); break;
    case QEL_RQ_SETCUSTOMSTD: ret = set_customstd(buf, len); break;
    case QEL_RQ_GETCUSTOMSTD: get_customstd(connfd, hCap); break;
    default: break;
  }
  fflush(stdout);
  return ret;
}

void* dynamicThrFxn(void* arg) {
  auto* env = static_cast<DynamicEnv*>(arg);
  void* status = THREAD_SUCCESS;
  // Static, so only one instance of this thread may run at a time.
  static uint8_t recvbuf[DYNAMIC_BUF_SIZE];
  UniqueFd listenfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd connfd;
  bool listening = false;
  if (!listenfd) {
    QEL_ERR("socket");
  } else {
    int on = 1;
    // Lets a restarted encoder bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listenfd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // accept returns every 2 s so that the quit flag is seen.
    timeval tv = {2, 0};
    setsockopt(listenfd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(DYNAMIC_PORT);
    if (bind(listenfd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) QEL_ERR("bind");
    else if (listen(listenfd.get(), 4) == 0) listening = true;
  }
  // Without a listening socket the whole program is told to quit, not just this thread.
  if (!listening) {
    listenfd.reset();
    printf("listenfd==-1 ");
    gblSetQuit();
    status = THREAD_FAILURE;
  } else {
    // Met only once the socket is listening, so threads waiting at this rendezvous go on with the
    // service ready.
    Rendezvous_meet(env->hRendezvousInit);
    printf("dynamic:: after meet! quit_flag = %d \n", gblGetQuit());
    fflush(stdout);
    while (!gblGetQuit()) {
      connfd.reset(accept4(listenfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A timeout and a failed accept both end up here, and the loop condition looks at the quit
      // flag again.
      if (!connfd) continue;
      printf("slave accept return!");
      // No peer may hold the service: the one receive waits at most 2 s.
      timeval ctv = {2, 0};
      setsockopt(connfd.get(), SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof ctv);
      memset(recvbuf, 0, sizeof recvbuf);
      // The request must arrive whole in this one receive; there is no loop to collect the rest. A
      // result of 0 means the peer closed, a negative one a timeout or error.
      ssize_t n = recv(connfd.get(), recvbuf, sizeof recvbuf, 0);
      if (n <= 0) {
        connfd.reset();
        fflush(stdout);
        continue;
      }
      if (!msghead_valid(recvbuf, static_cast<size_t>(n))) {
        QEL_ERR("bad message, just drop!\n");
        connfd.reset();
        fflush(stdout);
        continue;
      }
      // The capture handle is read anew for each request and may still be null; the handlers that
      // need it check for that.
      int r = dynamic_handle(connfd.get(), recvbuf, static_cast<int>(n), env->boardType, hCapture);
      // Closed before the result is acted on, so the peer sees the end of its request even when
      // the encoder is about to quit.
      connfd.reset();
      if (r == DYNAMIC_END) {
        gblSetQuit();
        break;
      }
    }
  }
  // Reached on every way out, including the failed start, so the capture side is let go before the
  // final rendezvous handling.
  exit_steps(env->boardType);
  slave_thread_end(status, {{env->hRendezvousInit, nullptr}, nullptr, {}, env->hRendezvousCleanup});
  return status;
}
