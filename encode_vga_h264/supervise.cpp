/*
 * Prepares what the publishing library needs from the encoder's settings, and once a second checks
 * on the running stream. slave_watch_init must run before the first slave_watch_tick, since each
 * tick builds on the counters and flags the one before left in the SlaveWatch. A tick first passes
 * on the RTSP address once it is known, then, for an auto-detect standard, asks the supplied
 * detector about the input. It only returns a verdict; acting on a restart is up to the caller.
 */
#include "encode_vga_h264/supervise.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/slave_info.h"
#include "encode_vga_h264/dmai/videostd.h"

const char* slave_default_rtmp_url(void) {
  // Every call rewrites this one buffer, so a result must be copied before the next call, as
  // slave_fill_mmnp_params does.
  static char url[128];
  const char* server = getenv("QEL_DEFAULT_RTMP_SERVER");
  if (!server || !*server) server = "192.168.1.100";
  snprintf(url, sizeof url, "rtmp://%s:1935/live/test", server);
  return url;
}

static void copy_text(char* dst, size_t n, const char* src) {
  // n must be at least 1, since n - 1 would wrap for 0. Longer text is cut: with n 16, 15
  // characters and the terminator are stored.
  size_t len = strnlen(src, n - 1);
  memcpy(dst, src, len);
  dst[len] = 0;
}

void slave_fill_mmnp_params(const encoderArgs* a, Qel_Mmnp_Params* p) {
  memset(p, 0, sizeof *p);
  p->size = QEL_MMNP_PARAMS_SIZE;
  int net = a->networkType;
  p->network_type = net == NETTYPE_ONVIF ? QEL_MMNP_NET_RTSP : net;
  if (net == NETTYPE_RTSP || net == NETTYPE_ONVIF) {
    copy_text(p->url, sizeof p->url, "webcam");
  } else if (net == NETTYPE_RTMP) {
    if (strncmp(a->url, "rtmp://", 7) == 0) {
      copy_text(p->url, sizeof p->url, a->url);
    } else {
      printf("url invalid, use default\n");
      copy_text(p->url, sizeof p->url, slave_default_rtmp_url());
    }
  } else {
    copy_text(p->url, sizeof p->url, a->url[0] ? a->url : "Unset");
  }
  copy_text(p->ip, sizeof p->ip, a->ip);
  p->port = a->port;
  p->udp_port = a->port;
  p->video_enable = static_cast<uint16_t>(a->videoEnable);
  p->video_compress = 1;
  p->width = static_cast<uint16_t>(a->imageWidth);
  p->height = static_cast<uint16_t>(a->imageHeight);
  p->fps = static_cast<uint16_t>(a->videoFrameRate / 1000);
  p->idr_interval = static_cast<uint16_t>(a->intraFrameInterval);
  p->audio_enable = static_cast<uint16_t>(a->audioEnable);
  p->audio_compress = 1;
  p->samplerate = a->audioSampleRate;
  p->bits = 16;
  p->channels = 2;
}

int slave_audio_from_video(int boardType, const char* s) {
  if (boardType != 1 && boardType != 7) return 0;
  // The name must go on after the four-letter family: "HDMI_" passes, "HDMI" alone does not.
  if (!s || strlen(s) <= 4) return 0;
  return strncmp(s, "HDMI", 4) == 0 || strncmp(s, "SDIA", 4) == 0;
}

int slave_report_url(const char* url) {
  SlaveInfo_FullUrl rec = slaveinfo_fullurl_make(url);
  // Without a reader, a non-blocking open of a FIFO for writing fails at once, so the supervision
  // loop does not hang here.
  int fd = open(qel_path(QEL_INFO2MASTER).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    QEL_ERR("open %s failed", QEL_INFO2MASTER);
    return -1;
  }
  ssize_t n = write(fd, &rec, sizeof rec);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof rec)) {
    QEL_ERR("write %s failed", QEL_INFO2MASTER);
    return -1;
  }
  return 0;
}

void slave_watch_init(SlaveWatch* w, const encoderArgs* a, int boardType) {
  w->seconds = 0;
  w->urlReported = false;
  w->inputPresent = true;
  // On the first tick the difference is 1 + 2000 = 2001, which forces a detection right away.
  w->lastForced = -2000;
  w->configuredStd = a->videoStd;
  w->boardType = boardType;
}

int slave_watch_tick(SlaveWatch* w, Qel_Mmnp_Object* hQmn, int networkType, int runningStd, DetectFxn detect) {
  w->seconds++;
  if (!w->urlReported && networkType == QEL_MMNP_NET_RTSP && hQmn) {
    char url[256];
    url[0] = 0;
    qel_mmnp_getopt(hQmn, QEL_MMNP_OPT_RTSPURL, url, sizeof url);
    url[sizeof url - 1] = 0;
    if (strlen(url) > 6) {
      printf("main: rtsp url %s\n", url);
      fflush(stdout);
      slave_report_url(url);
      w->urlReported = true;  // at most once a run, never retried
    }
  }
  if (!VideoStd_isAuto(w->configuredStd) || !detect) return SLAVE_WATCH_GOON;

  int diff = w->seconds - w->lastForced;
  // After the forced pass at tick 1 the next come at 5 and 9, as the difference must reach 4.
  bool forced = diff > 3 || diff < 0;
  int tempstd = -1, changed = 0, r;
  if (forced) {
    r = detect(w->boardType, w->configuredStd, -1, nullptr, &changed, nullptr);
    w->lastForced = w->seconds;
  } else {
    r = detect(w->boardType, w->configuredStd, -1, w->inputPresent ? nullptr : &tempstd, nullptr, nullptr);
  }
  // A negative result matches none of the branches, so an error changes no input state and
  // requests no restart.
  if (r == 0) {
    if (w->inputPresent) {
      printf("<main>no input by detect_inputstd .... \n");
      w->inputPresent = false;
    }
  } else if (r == 1 && !w->inputPresent) {
    printf("<main>tempstd = %d, captureEnv.videoStd = %d\n", tempstd, runningStd);
    // A returned input lets the encoder go on only if it is the very standard being captured; an
    // auto or custom value does not pin one down.
    if (VideoStd_isAuto(tempstd) || VideoStd_isCustom(tempstd) || tempstd != runningStd) return SLAVE_WATCH_RESTART;
    printf("<main>It is the same input!  don't restart! \n");
    w->inputPresent = true;
  } else if (r == 1 && forced && changed) {
    printf("<main>force detect input!  not the same input,so restart it ..... \n");
    return SLAVE_WATCH_RESTART;
  }
  fflush(stdout);
  return SLAVE_WATCH_GOON;
}
