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

// Writes a whole file through a temporary file in the same folder and a
// rename, so that a reader never sees half of it: 0, -1 the file could not
// be created, -2 it could not be written (errno set; nothing replaced).
int write_file_replace(const std::string& path, const void* data, size_t n) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      fd.reset();
      unlink(tmp.c_str());
      errno = e;
      return -2;
    }
    done += static_cast<size_t>(w);
  }
  if (fsync(fd.get()) != 0 || close(fd.release()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -2;
  }
  return 0;
}

void send_reply(int connfd, uint8_t code, const void* body, size_t n) {
  uint8_t sendbuf[DYNAMIC_BUF_SIZE];
  msghead h = msghead_make(code);
  memcpy(sendbuf, &h, sizeof h);
  memcpy(sendbuf + sizeof h, body, n);
  ssize_t r = send(connfd, sendbuf, sizeof h + n, MSG_NOSIGNAL);
  if (r != static_cast<ssize_t>(sizeof h + n)) printf("sendto err =%d \n", static_cast<int>(r));
}

// A register request's body, or false when the request is not a whole
// register record. The count is clamped to the table (0 .. max) so that no
// request reads or writes past its record.
bool reg_request(const uint8_t* buf, int len, int max, capture_reg_param* p) {
  if (len != CAPREG_REQ_LEN) return false;
  memcpy(p, buf + sizeof(msghead), sizeof *p);
  if (p->len != static_cast<int32_t>(sizeof *p)) return false;
  p->count = static_cast<int16_t>(std::clamp<int>(p->count, 0, max));
  return true;
}

// The 7-bit chip address of an I2C request (0: none).
int i2c_addr(const capture_reg_param* p) { return (p->addr >> 1) & 0xFF; }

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
  if (!reg_request(buf, len, CAPREG_I2C_MAX, &p)) return;
  int addr = i2c_addr(&p);
  if (!addr || !h) return;
  for (int i = 0; i < p.count; i++) {
    if (i2c_write(boardType, h, addr, p.reg[i], p.val[i]) != 0) {
      QEL_ERR("seti2creg error!");
      break;
    }
    usleep(5000);
  }
}

void get_i2c(int connfd, const uint8_t* buf, int len, int boardType, Capture_Handle h) {
  capture_reg_param p;
  if (!reg_request(buf, len, CAPREG_I2C_MAX, &p)) return;
  int addr = i2c_addr(&p);
  if (!addr || !h) return;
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
  p.status = i == p.count ? 1 : 0;
  send_reply(connfd, QEL_RS_GETI2CREG, &p, sizeof p);
}

void set_spi(const uint8_t* buf, int len, Capture_Handle h) {
  capture_reg_param p;
  if (!reg_request(buf, len, CAPREG_SPI_MAX, &p) || !h) return;
  for (int i = 0; i < p.count; i++) {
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
    spi_set_val(&p, i, static_cast<uint16_t>(v));
    printf("%d. capture: get spi_data success, spi_reg=0x%04hx, spi_data=0x%04x\n", i, r, v & 0xFFFF);
  }
  p.status = i == p.count ? 1 : 0;
  send_reply(connfd, QEL_RS_GETSPIREG, &p, sizeof p);
}

void get_videodim(int connfd, Capture_Handle h) {
  if (!h) return;
  capture_video_windows w;
  memset(&w, 0, sizeof w);
  int r = Capture_getVideoWindows(h, &w);
  if (r == -1) {
    printf("capture: dynamic get capdim error, return=%d\n", r);
    return;
  }
  send_reply(connfd, QEL_RS_GETVIDEODIM, &w, sizeof w);
}

void set_videodim(const uint8_t* buf, int len, Capture_Handle h) {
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
    if (v < INT16_MIN || v > INT16_MAX) {
      QEL_ERR("capture: capture window %d %d %d %d does not fit capturedim.cfg, dropped", w.top, w.left,
              w.width, w.height);
      return;
    }
  }
  if (w.top != -1 && w.left != -1) {
    int r = Capture_setVideoWindows(h, &w);
    if (r == -1) {
      printf("capture: dynamic set capdim error, return=%d\n", r);
      return;
    }
    printf("capture: dynamic set capdim success");
  }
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

int save_capdim(int videoStd, const capture_video_windows* win) {
  std::string path = qel_path(QEL_CAPTUREDIM_CFG);
  std::vector<capture_dim_record> recs;
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in && errno != ENOENT) {
    QEL_ERR("<w>save_capdim open capturedim.cfg failed");
    QEL_ERR("<w>save_capdim return -1");
    return -1;
  }
  if (!in) {
    // No file yet: only a whole window makes one.
    if (win->top == -1 || win->left == -1 || win->width == -1 || win->height == -1) return 0;
    printf("save_capdim create new capturedim.cfg file");
  } else {
    recs.resize(CAPDIM_MAX_RECORDS);
    size_t want = recs.size() * sizeof(capture_dim_record), got = 0;
    auto* p = reinterpret_cast<uint8_t*>(recs.data());
    while (got < want) {
      ssize_t r = read(in.get(), p + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        QEL_ERR("<w>save_capdim read capturedim.cfg error");
        QEL_ERR("<w>save_capdim return -1");
        return -1;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    recs.resize(got / sizeof(capture_dim_record));
  }
  in.reset();
  auto it = std::find_if(recs.begin(), recs.end(), [&](const capture_dim_record& r) { return r.videoStd == videoStd; });
  if (it == recs.end()) {
    // A table written by this service holds one record per standard; a full
    // one without this standard was made elsewhere and is left as it is.
    if (recs.size() >= CAPDIM_MAX_RECORDS) {
      QEL_ERR("<w>save_capdim capturedim.cfg is full, no room for standard %d", videoStd);
      QEL_ERR("<w>save_capdim return -1");
      return -1;
    }
    recs.push_back(capture_dim_record{videoStd, 0, 0, 0, 0});
    it = recs.end() - 1;
  }
  it->top = static_cast<int16_t>(win->top);
  it->left = static_cast<int16_t>(win->left);
  it->width = static_cast<int16_t>(win->width);
  it->height = static_cast<int16_t>(win->height);
  std::vector<capture_dim_record> out;
  for (const capture_dim_record& r : recs)
    if (r.top != -1 && r.left != -1) out.push_back(r);
  int w = write_file_replace(path, out.data(), out.size() * sizeof(capture_dim_record));
  if (w != 0) {
    if (w == -1) QEL_ERR("<w>save_capdim open capturedim.cfg failed");
    else QEL_ERR("<w>save_capdim write params to file error");
    QEL_ERR("<w>save_capdim return -1");
    return -1;
  }
  printf("save_capdim success, count=%d\n", static_cast<int>(out.size()));
  return 0;
}

bool customstd_valid(const capture_customer_param* c) {
  return c->width >= 1 && c->width <= Capture_MAX_WIDTH && c->height >= 1 && c->height <= Capture_MAX_HEIGHT &&
         c->framerate >= 1 && c->framerate <= 32767;
}

int customstd_load(capture_customer_param* cparam) {
  UniqueFd fd(open(qel_path(QEL_CUSTOMSTD_CFG).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  capture_customer_param c;
  if (read(fd.get(), &c, sizeof c) != static_cast<ssize_t>(sizeof c) || !customstd_valid(&c)) return -1;
  *cparam = c;
  return 0;
}

int customstd_save(const capture_customer_param* cparam) {
  int w = write_file_replace(qel_path(QEL_CUSTOMSTD_CFG), cparam, sizeof *cparam);
  if (w == -1) QEL_ERR("capture: open dim file fail");
  else if (w != 0) QEL_ERR("capture: write cparam to customstd.cfg failed");
  return w == 0 ? 0 : -1;
}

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
  static uint8_t recvbuf[DYNAMIC_BUF_SIZE];
  UniqueFd listenfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd connfd;
  bool listening = false;
  if (!listenfd) {
    QEL_ERR("socket");
  } else {
    int on = 1;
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
  if (!listening) {
    listenfd.reset();
    printf("listenfd==-1 ");
    gblSetQuit();
    status = THREAD_FAILURE;
  } else {
    Rendezvous_meet(env->hRendezvousInit);
    printf("dynamic:: after meet! quit_flag = %d \n", gblGetQuit());
    fflush(stdout);
    while (!gblGetQuit()) {
      connfd.reset(accept4(listenfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connfd) continue;
      printf("slave accept return!");
      // No peer may hold the service: the one receive waits at most 2 s.
      timeval ctv = {2, 0};
      setsockopt(connfd.get(), SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof ctv);
      memset(recvbuf, 0, sizeof recvbuf);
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
      int r = dynamic_handle(connfd.get(), recvbuf, static_cast<int>(n), env->boardType, hCapture);
      connfd.reset();
      if (r == DYNAMIC_END) {
        gblSetQuit();
        break;
      }
    }
  }
  exit_steps(env->boardType);
  Rendezvous_force(env->hRendezvousInit);
  Rendezvous_meet(env->hRendezvousCleanup);
  return status;
}
