/*
 * Serves a serial control protocol with two threads that share one SerialCfgState. serialCfgThrFxn
 * opens the port, collects the bytes it reads in a pending buffer and hands them to
 * serial_cfg_handle_pending, which passes frames to doPacketCmd and an update package to
 * doUpdateQelu. Meanwhile sendStatusFxn builds a status frame per period with makeStatus, from the
 * input receiver, the settings and the encoder's answers on the FIFOs. The reader brackets its own
 * port output with sender_pause and sender_resume to keep the two threads' bytes apart. Settings
 * change under g_settings_lock and are saved before an encoder restart is requested.
 */
#include "master/serial_cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "master/board_helpers.h"
#include "master/dialog_settings.h"
#include "master/serial_port.h"
#include "master/settings.h"
#include "master/status.h"
#include "master/update_qelu.h"
#include "platform/sys/rt_sched.h"
#include "platform/sys/sys_dev.h"
#include "platform/sys/system_action.h"

namespace {
const char kFifoM2S[] = "/dev/shm/fifo_m2s_slave_status";
const char kFifoS2M[] = "/dev/shm/fifo_s2m_slave_status";
const char kFifoVideo[] = "/dev/shm/fifo_m2s_video";

// The standard names of codes 2..12 (code 1 is automatic detection).
const char* const kStdNames[] = {
    "HDVI_1024x768_60Hz",   "HDVI_1280x720p_50Hz",  "HDVI_1280x720_60Hz",   "HDVI_1920x1080p_50Hz",
    "HDVI_1920x1080_60Hz",  "HDVI_1920x1080i_50Hz", "HDVI_1920x1080i_60Hz", "HDVI_1360x768_60Hz",
    "HDVI_1600x1200_60Hz",  "HDVI_1920x1080p_25Hz", "HDVI_1920x1080p_30Hz",
};
// Code of kStdNames[0]: a code is the table index plus 2, so the order of the table is part of the
// protocol.
constexpr int kStdFirst = 2;
constexpr int kStdCode1080p60 = 6;  // reported for a name outside the list
constexpr int kStdAuto = 1;

// The receiver on /dev/i2c/0: the HDMI map (picture size) and the CP map
// (signal flag, block length and line count).
constexpr uint8_t kRxHdmi = 0x34;
constexpr uint8_t kRxCp = 0x22;
// Crystal clocks over the block length: rate = kRxClock / bl / lcf.
constexpr long kRxClock = 229090910;

// How long the encoder's answer on the status FIFO is waited for
// (QEL_SLAVE_STATUS_TIMEOUT_MS, default 3000).
int answer_timeout_ms() {
  // An unset, non-numeric, zero or negative value, or one above 60000, falls back to 3000.
  const char* v = getenv("QEL_SLAVE_STATUS_TIMEOUT_MS");
  long ms = v ? strtol(v, nullptr, 10) : 0;
  return ms > 0 && ms <= 60000 ? static_cast<int>(ms) : 3000;
}

// The argument and its quit pointer may both be null; the threads then run without end.
bool quitting(const SerialCfgState* st) { return st->arg && st->arg->quit && st->arg->quit->load() != 0; }

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time still left in ts when a signal interrupts it, so the loop sleeps the
  // remainder and not the whole time again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void log_frame(const char* title, const serialframe& f) {
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  printf("%s: send msg: ", title);
  for (int i = 0; i < SERIALFRAME_LEN; ++i) printf("%02x ", b[i]);
  printf("\n");
}

// Asks the sender to stop and waits until it has (it may be in the middle
// of a frame); nothing to wait for when it does not run.
void sender_pause(SerialCfgState* st) {
  // The mutex is not recursive, so callers must not hold it here. The sender grants the pause at
  // the top of its loop, when its last frame has been written; the wait can therefore last for the
  // rest of its pass and its sleep.
  ScopedLock lock(&st->mutex);
  if (!st->sender_started) {
    st->sender = SENDER_PAUSED;
    return;
  }
  st->sender = SENDER_PAUSE;
  // The wait is cut into 100 ms slices because setting the quit flag does not signal the condition
  // variable.
  while (st->sender != SENDER_PAUSED && !quitting(st)) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100 * 1000000L;
    // tv_nsec must stay below one second or the timed wait fails: 950000000 + 100000000 becomes
    // one more second and 50000000 ns.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&st->cond, &st->mutex, &until);
  }
}

void sender_resume(SerialCfgState* st) {
  ScopedLock lock(&st->mutex);
  // No signal is needed: the sender looks at the state again after each sleep.
  st->sender = SENDER_RUN;
}

// The frame is taken by value, so sealing changes this copy and the caller's frame stays as it
// was. The sender must be paused.
void send_frame(SerialCfgState* st, serialframe f) {
  serialframe_seal(&f);
  write_data(st->fd, &f, SERIALFRAME_LEN);
}

// The update path sends state 3 before the installer runs, then 1 for result 0 or 2 for any other
// result. The code is cut to its low byte, so a result of -1 travels as 0xFF.
void send_progress(SerialCfgState* st, uint8_t state, int code) {
  serialframe f = serialframe_make(SERIAL_INFO_UPDATEPROGRESS);
  serialframe_put8(&f, 3, state);
  serialframe_put8(&f, 4, static_cast<uint8_t>(code));
  send_frame(st, f);
}

// Asks the encoder on the status FIFO and waits for the answer of the same
// type; false when nothing usable came in time.
bool slave_request(SerialCfgState* st, int32_t type, int verbose, Fifo_Slave_Status* answer) {
  if (st->fifo_m2s < 0 || st->fifo_s2m < 0) return false;
  Fifo_Slave_Status rq{};
  memcpy(rq.magic, "qelf", 4);
  rq.type = type;
  rq.verbose = static_cast<uint8_t>(verbose);
  if (write(st->fifo_m2s, &rq, sizeof rq) != static_cast<ssize_t>(sizeof rq)) return false;
  // The deadline is fixed once on the monotonic clock, so answers of another type cannot prolong
  // the wait and a change of the wall clock does not affect it.
  int64_t deadline = qel_mono_ms() + answer_timeout_ms();
  for (;;) {
    int64_t left = deadline - qel_mono_ms();
    if (left <= 0 || quitting(st)) return false;
    pollfd p{st->fifo_s2m, POLLIN, 0};
    // Slices of at most 100 ms let the quit flag end the wait early.
    int r = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    if (r <= 0) continue;
    Fifo_Slave_Status a{};
    if (read(st->fifo_s2m, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) continue;
    if (memcmp(a.magic, "qelf", 4) != 0 || a.type != type) continue;  // not the answer to this request
    *answer = a;
    return true;
  }
}

// The live change for the running encoder, as the control protocol sends it.
void send_live_video(void) {
  // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it. A blocking
  // open would hang here while doVideoSetting holds g_settings_lock.
  UniqueFd fd(open(qel_path(kFifoVideo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    QEL_ERR("open fifofd_m2s_video failed");
    return;
  }
  dialog_write_live_video(fd.get(), dynamicparam_make(g_kbps, g_framerate, g_iinterval));
}

// A new standard name: saved, and the encoder restarted for it.
void request_restart(SerialCfgState* st) {
  SerialCfgArgs* a = st->arg;
  if (!a || !a->restart_flg) return;
  // Both flags are set under the main loop's mutex, so a holder of that mutex sees them change
  // together. The mutex and restart_needed are optional; without restart_flg nothing is requested.
  if (a->mutex) pthread_mutex_lock(a->mutex);
  if (a->restart_needed) *a->restart_needed = 1;
  *a->restart_flg = 2;
  if (a->mutex) pthread_mutex_unlock(a->mutex);
}

void do_reboot(const uint8_t* frame) {
  static const char* const kRecoveryFiles[] = {
      "/mnt/apps/dm365_encode/qelEnc.master",  "/mnt/apps/dm365_encode/qelEnc.slave",
      "/mnt/apps/dm365_encode/adv7611.ko",     "/mnt/apps/dm365_encode/spidev_buf.ko",
      "/mnt/apps/configFile/qelcfgEnc.system2", "/mnt/apps/configFile/qelcfgEnc.net",
      "/mnt/apps/configFile/serial.cfg",       "/mnt/apps/configFile/capturedim.cfg",
  };
  // Byte 3 selects the action: 1 restarts the board, 2 deletes the listed files first and then
  // restarts it. Other values do nothing.
  if (frame[3] == 1) {
    printf("reboot now!\n");
    // Buffered output would be lost in the forced reboot, so it is flushed first.
    fflush(stdout);
    qel_system("reboot -f");
  } else if (frame[3] == 2) {
    printf("recovery now!\n");
    fflush(stdout);
    // The result of remove is ignored, so a file that is already gone does not stop the recovery.
    for (const char* f : kRecoveryFiles) remove(qel_path(f).c_str());
    if (!qel_simulated()) sync();  // "reboot -f" does not write back what is cached
    qel_system("reboot -f");
  }
}

// An update package is recognised by its first four bytes, read as a little-endian number equal to
// one of the two header sizes. With fewer than four bytes the answer is false, and the caller
// keeps them as an unfinished frame.
bool is_update_start(const uint8_t* p, int n) {
  if (n < 4) return false;
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return v == QELU_HEADER_NEW_SIZE || v == QELU_HEADER_OLD_SIZE;
}
}  // namespace

// "HDVI_1920x1080_60Hz" is at index 4 and gives code 6. Names must match exactly, including the
// "p" that some of them carry.
int serial_std_code(const char* name) {
  for (int i = 0; i < static_cast<int>(sizeof kStdNames / sizeof kStdNames[0]); ++i)
    if (strcmp(name, kStdNames[i]) == 0) return kStdFirst + i;
  return 0;
}

const char* serial_std_name(int code) {
  int i = code - kStdFirst;
  if (i < 0 || i >= static_cast<int>(sizeof kStdNames / sizeof kStdNames[0])) return nullptr;
  return kStdNames[i];
}

void serial_std_size(const char* name, int* width, int* height) {
  // The default covers the progressive 1920x1080 names and also names outside the list. The
  // interlaced ones change only the height, to the 540 lines of a field.
  int w = 1920, h = 1080;
  if (strcmp(name, "HDVI_1024x768_60Hz") == 0) w = 1024, h = 768;
  else if (strcmp(name, "HDVI_1280x720p_50Hz") == 0 || strcmp(name, "HDVI_1280x720_60Hz") == 0) w = 1280, h = 720;
  else if (strcmp(name, "HDVI_1920x1080i_50Hz") == 0 || strcmp(name, "HDVI_1920x1080i_60Hz") == 0) h = 540;
  else if (strcmp(name, "HDVI_1360x768_60Hz") == 0) w = 1360, h = 768;
  else if (strcmp(name, "HDVI_1600x1200_60Hz") == 0) w = 1600, h = 1200;
  *width = w;
  *height = h;
}

// The rate is matched in bands because the measured value is truncated to whole hertz and may be a
// little off: 59 still selects a 60 Hz name. Rates between the bands, such as 40, and sizes
// without a name in their band, such as 1280x720 at 30, give nullptr. A height of 540 marks an
// interlaced field.
const char* serial_std_for_input(int w, int h, int hz) {
  if (hz >= 58 && hz <= 61) {
    if (w == 1024 && h == 768) return "HDVI_1024x768_60Hz";
    if (w == 1280 && h == 720) return "HDVI_1280x720_60Hz";
    if (w == 1360 && h == 768) return "HDVI_1360x768_60Hz";
    if (w == 1600 && h == 1200) return "HDVI_1600x1200_60Hz";
    if (w == 1920 && h == 1080) return "HDVI_1920x1080_60Hz";
    if (w == 1920 && h == 540) return "HDVI_1920x1080i_60Hz";
  } else if (hz >= 45 && hz <= 57) {
    if (w == 1280 && h == 720) return "HDVI_1280x720p_50Hz";
    if (w == 1920 && h == 1080) return "HDVI_1920x1080p_50Hz";
    if (w == 1920 && h == 540) return "HDVI_1920x1080i_50Hz";
  } else if (hz >= 27 && hz <= 34) {
    if (w == 1920 && h == 1080) return "HDVI_1920x1080p_30Hz";
  } else if (hz >= 20 && hz <= 26) {
    if (w == 1920 && h == 1080) return "HDVI_1920x1080p_25Hz";
  }
  return nullptr;
}

int getVideoInput(SerialVideoInput* in) {
  *in = SerialVideoInput{};
  UniqueFd fd(sys_open("/dev/i2c/0", O_RDWR | O_CLOEXEC));
  if (!fd) return -1;
  struct Reg {
    uint8_t addr, reg;
  };
  static const Reg kRegs[] = {{kRxHdmi, 0x07}, {kRxHdmi, 0x08}, {kRxHdmi, 0x09}, {kRxHdmi, 0x0A},
                              {kRxCp, 0xB1},   {kRxCp, 0xB2},   {kRxCp, 0xA3},   {kRxCp, 0xA4}};
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) {
    if (getI2cRegister(fd.get(), kRegs[i].addr, kRegs[i].reg, &v[i]) != 0) {
      // The descriptor is released from UniqueFd first, so that sys_close alone closes it. *in is
      // still all zero at this point, which reads as no signal.
      sys_close(fd.release());
      return -1;
    }
  }
  sys_close(fd.release());
  // The high register supplies five bits and the low one eight: 0x07 and 0x80 give 0x780, a width
  // of 1920. The mask drops the other bits of the high register.
  in->width = (v[0] & 0x1F) << 8 | v[1];
  in->height = (v[2] & 0x1F) << 8 | v[3];
  in->signal = (v[4] & 0x80) ? 1 : 0;
  // Block length has 14 bits and line count 12. For example 3394 and 1125 give 229090910 / 3394 =
  // 67498, then 67498 / 1125 = 59 Hz, as both divisions round down.
  long bl = (v[4] & 0x3F) << 8 | v[5];
  long lcf = (v[6] & 0x0F) << 8 | v[7];
  // A receiver that has not measured a timing reports zero counts.
  in->hz = bl > 0 && lcf > 0 ? static_cast<int>(kRxClock / bl / lcf) : 0;
  return 0;
}

int getBoardStatus(SerialCfgState* st, uint8_t status[2], int verbose) {
  // The defaults are set before the request, so a missing encoder still yields usable bytes; the
  // return value is 0 in both cases.
  status[0] = 1;
  status[1] = 1;
  Fifo_Slave_Status a{};
  if (slave_request(st, SLAVE_STATUS_GET, verbose, &a)) {
    status[0] = a.status[0];
    status[1] = a.status[1];
  }
  return 0;
}

int getRunParams(SerialCfgState* st, SerialRunParams* rp, int verbose) {
  *rp = SerialRunParams{};
  {
    // The lock covers only the copy of the settings. It is free again before slave_request, which
    // can wait for the whole answer timeout.
    ScopedLock lock(&g_settings_lock);
    int code = serial_std_code(g_resolution);
    // Automatic detection is reported as code 1 whatever standard is in use; otherwise the name's
    // own code is sent, or 6 when the name is unknown.
    rp->std_code = static_cast<uint8_t>(g_capture_auto ? kStdAuto : code ? code : kStdCode1080p60);
    rp->framerate = static_cast<uint8_t>(g_framerate);
    rp->kbps = g_kbps;
    rp->iinterval = static_cast<uint8_t>(g_iinterval);
    rp->ratecontrol = g_cbr ? 1 : 2;
  }
  Fifo_Slave_Status a{};
  // Without an answer x and y stay 0.
  if (slave_request(st, SLAVE_STATUS_GETWIN, verbose, &a)) {
    rp->x = static_cast<uint16_t>(a.x);
    rp->y = static_cast<uint16_t>(a.y);
  }
  return 0;
}

int makeStatus(SerialCfgState* st, serialframe* out, int verbose) {
  SerialVideoInput in;
  // A receiver that cannot be read is reported as no signal, and the frame is still built.
  if (getVideoInput(&in) != 0) in = SerialVideoInput{};
  if (verbose)
    printf("%s: input signal=%d %dx%d %dHz\n", __func__, in.signal, in.width, in.height, in.hz);
  uint8_t status[2];
  // This request and the one in getRunParams may each wait for the full answer timeout, so the
  // caller must not hold st->mutex here.
  getBoardStatus(st, status, verbose);

  // With automatic detection the measured input selects the standard.
  bool auto_on;
  {
    ScopedLock lock(&g_settings_lock);
    auto_on = g_capture_auto != 0;
  }
  if (auto_on && in.signal) {
    const char* name = serial_std_for_input(in.width, in.height, in.hz);
    if (!name) {
      printf("%s: unsupport input resolution[%dX%d_%dHz].\n", __func__, in.width, in.height, in.hz);
    } else {
      bool changed;
      {
        ScopedLock lock(&g_settings_lock);
        // Only a real change is saved and restarts the encoder; otherwise this would happen again
        // with each status frame while the input stays the same.
        changed = strcmp(g_resolution, name) != 0;
        if (changed) {
          snprintf(g_resolution, sizeof g_resolution, "%s", name);
          save_params2(MASTER_CFG_SYSTEM2);
        }
      }
      // The restart is requested after g_settings_lock is released, so the main loop's mutex is
      // not taken inside it.
      if (changed) {
        printf("%s: input is %s now\n", __func__, name);
        request_restart(st);
      }
    }
  }

  SerialRunParams rp;
  // The settings are read after a possible change of standard, so the frame carries the values now
  // in force.
  getRunParams(st, &rp, verbose);
  serialframe f = serialframe_make(SERIAL_INFO_STATUS);
  serialframe_put8(&f, 3, in.signal ? 1 : 2);
  serialframe_put8(&f, 4, static_cast<uint8_t>(in.hz));
  serialframe_put16(&f, 5, static_cast<uint16_t>(in.width));
  serialframe_put16(&f, 7, static_cast<uint16_t>(in.height));
  serialframe_put8(&f, 9, status[0]);
  serialframe_put8(&f, 10, status[1]);
  serialframe_put8(&f, 11, rp.std_code);
  serialframe_put8(&f, 12, rp.framerate);
  serialframe_put16(&f, 13, rp.kbps);
  serialframe_put8(&f, 15, rp.iinterval);
  serialframe_put8(&f, 16, rp.ratecontrol);
  serialframe_put16(&f, 17, rp.x);
  serialframe_put16(&f, 19, rp.y);
  serialframe_seal(&f);
  *out = f;
  return 0;
}

// Each field is checked separately: one out of range keeps its old value while the others still
// apply. The caller holds st->mutex and has paused the sender.
int doVideoSetting(SerialCfgState* st, const uint8_t* frame) {
  int code = frame[3], fps = frame[4], kbps = serialframe_get16(frame, 5), iint = frame[7], rc = frame[8];
  bool changed = false;
  {
    ScopedLock lock(&g_settings_lock);
    // Switching to automatic detection keeps the current standard and does not by itself request a
    // restart. makeStatus requests one later if the input turns out to differ.
    if (code == kStdAuto) {
      g_capture_auto = 1;
    } else if (const char* name = serial_std_name(code)) {
      g_capture_auto = 0;
      // The comparison must come before the copy, or a new name would always look unchanged.
      changed = strcmp(g_resolution, name) != 0;
      snprintf(g_resolution, sizeof g_resolution, "%s", name);
    } else {
      printf("%s: unknown video std 0x%02x;use old %s\n", __func__, code, g_resolution);
    }
    if (fps >= 1 && fps <= 30) g_framerate = static_cast<uint16_t>(fps);
    else printf("%s: invalid frame rate %d;use old %hu\n", __func__, fps, g_framerate);
    if (kbps >= 500 && kbps <= 4000) g_kbps = static_cast<uint16_t>(kbps);
    else printf("%s: invalid bit rate %d;use old %hu\n", __func__, kbps, g_kbps);
    if (iint >= 10 && iint <= 200) g_iinterval = static_cast<uint16_t>(iint);
    else printf("%s: invalid I-frame interval %d;use old %hu\n", __func__, iint, g_iinterval);
    if (rc == 1 || rc == 2) {
      // The rate control reaches the encoder only through its settings
      // file: a change restarts it like a new standard does.
      uint16_t cbr = rc == 1 ? 1 : 0;
      changed = changed || cbr != g_cbr;
      g_cbr = cbr;
    } else {
      printf("%s: invalid rate control %d;use old %hu\n", __func__, rc, g_cbr);
    }

    // Byte 9 equal to 1 says that the frame carries a window position. The size comes from
    // g_resolution after the standard above was applied, so it fits the new standard.
    if (frame[9] == 1 && st->fifo_m2s >= 0) {
      Fifo_Slave_Status rq{};
      memcpy(rq.magic, "qelf", 4);
      rq.type = SLAVE_STATUS_SETWIN;
      rq.x = serialframe_get16(frame, 10);
      rq.y = serialframe_get16(frame, 12);
      int w, h;
      serial_std_size(g_resolution, &w, &h);
      rq.width = w;
      rq.height = h;
      if (write(st->fifo_m2s, &rq, sizeof rq) != static_cast<ssize_t>(sizeof rq)) QEL_ERR("set capture window");
    }
    // Runs inside the lock because it reads the bit rate, frame rate and I-frame interval just
    // stored. These reach the running encoder without a restart.
    send_live_video();
    save_params2(MASTER_CFG_SYSTEM2);
  }
  // Comes after save_params2, since a restarted encoder takes its settings from the file, and
  // after the settings lock is released.
  if (changed) request_restart(st);
  return 0;
}

int doPacketCmd(SerialCfgState* st, const uint8_t* buf, int len) {
  // Zero or an error code goes straight back to the caller; a positive result means 24 bytes were
  // used up, also for a type that is ignored.
  int rc = serialframe_check(buf, len);
  if (rc != SERIALFRAME_OK) return rc;
  switch (buf[2]) {
    case SERIAL_INFO_GETDEVICEINFO: {
      sender_pause(st);
      serialframe f = serialframe_make(SERIAL_INFO_DEVICEINFO);
      serialframe_put8(&f, 3, static_cast<uint8_t>(st->boardtype));
      serialframe_put16(&f, 4, app_version_major(st->boardtype));
      serialframe_put16(&f, 6, app_version_minor());
      // Sealed here so that the log shows the finished frame; send_frame seals its own copy again.
      serialframe_seal(&f);
      log_frame(__func__, f);
      send_frame(st, f);
      sender_resume(st);
      break;
    }
    case SERIAL_INFO_REBOOT:
      do_reboot(buf);
      break;
    case SERIAL_INFO_VIDEOSETTING:
      // The pause must come before the lock below: sender_pause takes the same mutex, and the
      // sender needs it to acknowledge.
      sender_pause(st);
      {
        ScopedLock lock(&st->mutex);
        doVideoSetting(st, buf);
      }
      sender_resume(st);
      break;
    default:
      break;  // frames the board sends itself: nothing to do
  }
  return SERIALFRAME_LEN;
}

int serial_cfg_handle_pending(SerialCfgState* st, uint8_t* pending, int n) {
  int at = 0;
  while (at < n) {
    // Tested before the frame check, which would reject a package as a broken frame and drop it.
    // The installer gets the bytes already read together with the port, from which it can take the
    // rest.
    if (is_update_start(pending + at, n - at)) {
      sender_pause(st);
      send_progress(st, 3, 0);
      int rc = doUpdateQelu(st->fd, pending + at, n - at, st->boardtype);
      printf("[serialCfgThrFxn]: update %s, result %d\n", rc == 0 ? "done" : "failed", rc);
      send_progress(st, rc == 0 ? 1 : 2, rc);
      sender_resume(st);
      return 0;  // the installer took every pending byte
    }
    int rc = doPacketCmd(st, pending + at, n - at);
    if (rc > 0) {
      at += rc;
      continue;
    }
    if (rc == 0) break;  // a frame not yet whole
    return 0;            // a broken frame: everything pending is dropped
  }
  // With 50 pending bytes, two frames use 48 and the last 2 move to the start, so 2 is returned.
  // The ranges may overlap, hence memmove.
  if (at > 0 && at < n) memmove(pending, pending + at, static_cast<size_t>(n - at));
  return n - at;
}

void* sendStatusFxn(void* arg) {
  auto* st = static_cast<SerialCfgState*>(arg);
  while (!quitting(st)) {
    int state;
    {
      ScopedLock lock(&st->mutex);
      // The pause is acknowledged only here, between two frames, so the reader never gets the port
      // in the middle of one.
      if (st->sender == SENDER_PAUSE) {
        st->sender = SENDER_PAUSED;
        pthread_cond_broadcast(&st->cond);
      }
      state = st->sender;
    }
    if (state == SENDER_RUN) {
      // One frame in 25 is verbose, about every five seconds at the 200 ms period. The counter
      // advances after the write, so the same frame is also the one logged.
      int verbose = st->frames % 25 == 0;
      serialframe f;
      // Built without st->mutex, since the encoder's answers can take seconds; the mutex is taken
      // only to store the result.
      makeStatus(st, &f, verbose);
      {
        ScopedLock lock(&st->mutex);
        st->frame = f;
      }
      write_data(st->fd, &f, SERIALFRAME_LEN);
      if (st->frames++ % 25 == 0) log_frame(__func__, f);
      fflush(stdout);
    }
    sleep_ms(st->period_ms);
  }
  return nullptr;
}

void* serialCfgThrFxn(void* p) {
  auto* arg = static_cast<SerialCfgArgs*>(p);
  // The result decides only whether this message appears; setup_port below gets SERIALCFG_BAUD
  // either way.
  if (getBaud() < 1) printf("[serialCfgThrFxn]: read baud error,use default baud 38400\n");
  // The state lives on this thread's stack and the sender works on it through a pointer, so the
  // sender must be joined before this function returns.
  SerialCfgState st;
  st.arg = arg;
  st.boardtype = get_boardtype();
  const char* dev = serial_device(st.boardtype);
  st.fd = sys_open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (st.fd < 0) {
    printf("[serialCfgThrFxn]: open <%s> error %s\n", dev, strerror(errno));
    return reinterpret_cast<void*>(1);
  }
  if (setup_port(st.fd, SERIALCFG_BAUD, 8, 0, 1) != 0) {
    printf("[serialCfgThrFxn]: setup_port baud:%d; databits:%d; parity:%d; stopbits:%d; error %s\n", SERIALCFG_BAUD,
           8, 0, 1, strerror(errno));
    sys_close(st.fd);
    return reinterpret_cast<void*>(1);
  }
  tcflush(st.fd, TCIOFLUSH);
  // On Linux a FIFO opened with O_RDWR needs no peer and gives no end of file when the other side
  // closes. A failed open leaves -1: the service goes on and requests to the encoder simply fail.
  st.fifo_m2s = open(qel_path(kFifoM2S).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (st.fifo_m2s < 0) QEL_ERR("open %s", kFifoM2S);
  st.fifo_s2m = open(qel_path(kFifoS2M).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (st.fifo_s2m < 0) QEL_ERR("open %s", kFifoS2M);

  pthread_t sender;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (qel_rt_wanted()) {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // Without explicit scheduling the new thread would inherit its creator's policy and the two
    // settings below would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &sp);
  }
  // If the thread cannot be created the reader still serves commands, and sender_pause then
  // returns at once.
  st.sender_started = qel_thread_create(&sender, &attr, sendStatusFxn, &st) == 0;
  pthread_attr_destroy(&attr);
  if (!st.sender_started) QEL_ERR("[serialCfgThrFxn]: create status thread failed");
  fflush(stdout);

  // Pending bytes: what was read and not yet handled (less than a frame, or
  // a whole read on top of it).
  static_assert(SERIALCFG_READ_SIZE > SERIALFRAME_LEN);
  std::string pending_buf(2 * SERIALCFG_READ_SIZE, '\0');
  auto* pending = reinterpret_cast<uint8_t*>(&pending_buf[0]);
  int npending = 0;
  char rd[SERIALCFG_READ_SIZE + 1];
  while (!quitting(&st)) {
    pollfd pfd{st.fd, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) {
      sleep_ms(100);
      continue;
    }
    if (r <= 0) continue;
    int n = read_data(st.fd, rd, sizeof rd);
    if (n <= 0) {
      sleep_ms(100);  // a port without a peer answers at once: do not spin
      continue;
    }
    // At most 16383 bytes are kept from earlier rounds and one read adds up to 16385, which fills
    // the 32768-byte buffer exactly. A larger rd or a higher limit on npending needs a larger
    // buffer.
    memcpy(pending + npending, rd, static_cast<size_t>(n));
    npending = serial_cfg_handle_pending(&st, pending, npending + n);
    if (npending >= SERIALCFG_READ_SIZE) npending = 0;  // never a frame: drop it
    sleep_ms(1);
  }
  // The sender uses the port and both FIFOs, so it must have ended before they are closed.
  if (st.sender_started) pthread_join(sender, nullptr);
  reset_port(st.fd);
  sys_close(st.fd);
  if (st.fifo_m2s >= 0) close(st.fifo_m2s);
  if (st.fifo_s2m >= 0) close(st.fifo_s2m);
  return nullptr;
}
