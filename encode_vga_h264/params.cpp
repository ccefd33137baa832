#include "encode_vga_h264/params.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "common/config_keys.h"
#include "common/config_line.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/url_mask.h"
#include "encode_vga_h264/stdtab.h"

namespace {

void set_text(char* dst, size_t field, const char* src, size_t maxlen) {
  size_t n = strnlen(src, maxlen < field ? maxlen : field - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, field - n);
}

void lookup_codecs(encoderArgs* a) {
  a->speechEncoder = getCodec(".g711", engine_codecs);
  a->audioEncoder = getCodec(".aac", engine_codecs);
  a->videoEncoder = getCodec(".264", engine_codecs);
}

// Leading decimal number like the standard conversion (anything else reads
// as 0); *ok is false when it does not fit an int.
long read_number(const char* s, bool* ok) {
  long long v = config_number(s, ok);
  *ok = *ok && v >= INT_MIN && v <= INT_MAX;
  return *ok ? static_cast<long>(v) : 0;
}

// value x 1000 when it fits an int; *ok false otherwise.
int times1000(long v, bool* ok) {
  if (v > INT_MAX / 1000 || v < INT_MIN / 1000) {
    *ok = false;
    return 0;
  }
  return static_cast<int>(v * 1000);
}

// Applies one line (without its line end); n counts the recognised keys.
void apply_line(encoderArgs* a, char* line, int boardType, int* n) {
  ConfigKV kv;
  if (!config_split(line, &kv)) return;
  int key = config_key_lookup(kv.key, kv.keylen);
  // The supervisor's own keys (ethernet, edidlock, captureauto) mean
  // nothing to the encoder.
  if (key == CFG_NONE || key > CFG_BLUESCREEN) return;
  char* value = kv.value;
  // Standard names and the URL (RTMP stream keys, RTSP stream names) are
  // case-sensitive; every other value is compared in lower case.
  if (key != CFG_VIDEOSTD && key != CFG_URL) strtolower(value);
  bool ok = true;
  long num = read_number(value, &ok);
  int idx = ++*n;
  switch (key) {
    case CFG_VIDEOSTD: {
      char name[32];
      set_text(name, sizeof name, value, 31);
      get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
      printf("\t%d.video_std = %d, videoStdString = %s\n", idx, a->videoStd, a->videoStdString);
      break;
    }
    case CFG_SOUNDINPUT: printf("\t%d.sound_input = %s\n", idx, value); break;
    case CFG_VIDEOINPUT: printf("\t%d.video_input = %s\n", idx, value); break;
    case CFG_SPEECHFILE: printf("\t%d.speech_file = %s\n", idx, value); break;
    case CFG_VIDEOFILE: printf("\t%d.video_file = %s\n", idx, value); break;
    case CFG_AUDIOFILE: printf("\t%d.audio_file = %s\n", idx, value); break;
    case CFG_IMAGEWIDTH:
      if (ok && num > 0) a->imageWidth = static_cast<int>(num);
      printf("\t%d.image_width = %d\n", idx, a->imageWidth);
      break;
    case CFG_IMAGEHEIGHT:
      if (ok && num > 0) a->imageHeight = static_cast<int>(num);
      printf("\t%d.image_height = %d\n", idx, a->imageHeight);
      break;
    case CFG_VIDEOBITRATE: {
      int v = ok ? times1000(num, &ok) : 0;
      if (ok && v > 10000) a->videoBitRate = v;
      printf("\t%d.video_bit_rate = %d\n", idx, a->videoBitRate);
      break;
    }
    case CFG_VIDEOCBR:
      a->videoCbr = config_enable_word(value);
      printf("\t%d.video_cbr = %d\n", idx, a->videoCbr);
      break;
    case CFG_KEYBOARD: printf("\t%d.keyboard = %s\n", idx, value); break;
    case CFG_TIME: printf("\t%d.time = %s\n", idx, value); break;
    case CFG_OSD: printf("\t%d.osd = %s\n", idx, value); break;
    case CFG_INTERFACE: printf("\t%d.interface = %s\n", idx, value); break;
    case CFG_NETWORK: {
      static const uint16_t types[] = {NETTYPE_UDP,  NETTYPE_TCP,  NETTYPE_C1,    NETTYPE_RTSP,
                                       NETTYPE_RTMP, NETTYPE_HTTP, NETTYPE_ONVIF, NETTYPE_VSIP};
      int w = config_sendtype_index(value);
      if (w >= 0) a->networkType = types[w];
      printf("\t%d.network = %d\n", idx, a->networkType);
      break;
    }
    case CFG_IP:
      set_text(a->ip, sizeof a->ip, value, 15);
      printf("\t%d.ip = %s\n", idx, a->ip);
      break;
    case CFG_PORT:
      if (ok && num >= 0 && num <= 65534) a->port = static_cast<uint16_t>(num);
      printf("\t%d.port = %d\n", idx, a->port);
      break;
    case CFG_FRAMERATE:
      if (ok && num >= 1 && num <= 199) a->videoFrameRate = static_cast<int>(num) * 1000;
      printf("\t%d.video_frame_rate = %d\n", idx, a->videoFrameRate);
      break;
    case CFG_INTRA:
      if (ok && num > 0) a->intraFrameInterval = static_cast<int>(num);
      printf("\t%d.intra_frame_interval = %d\n", idx, a->intraFrameInterval);
      break;
    case CFG_VIDEOENABLE:
      a->videoEnable = config_enable_word(value);
      printf("\t%d.video_enable = %d\n", idx, a->videoEnable);
      break;
    case CFG_AUDIOENABLE:
      a->audioEnable = config_audio_word(value);
      printf("\t%d.audio_enable = %d\n", idx, a->audioEnable);
      break;
    case CFG_SAMPLERATE:
      if (ok && num >= 8000 && num <= 44100) a->audioSampleRate = static_cast<int>(num);
      printf("\t%d.audio_samplerate = %d\n", idx, a->audioSampleRate);
      break;
    case CFG_AUDIOBITRATE:
      if (ok && num >= 16 && num <= 128) a->audioBitRate = static_cast<int>(num) * 1000;
      printf("\t%d.audio_bit_rate = %d\n", idx, a->audioBitRate);
      break;
    case CFG_LUM:
      if (ok) a->lum = static_cast<int>(num);
      printf("\t%d.lum = %d\n", idx, a->lum);
      break;
    case CFG_VOLUME:
      if (ok && num >= 0 && num <= 200) a->volume = static_cast<int>(num);
      printf("\t%d.volume = %d\n", idx, a->volume);
      break;
    case CFG_URL:
      set_text(a->url, sizeof a->url, value, 127);
      printf("\t%d.url = %s\n", idx, qel_mask_url(a->url).c_str());
      break;
    case CFG_BLUESCREEN:
      if (ok) a->bluescreenMode = static_cast<int>(num);
      printf("\t%d.bluescreen_mode = %d\n", idx, a->bluescreenMode);
      break;
  }
}

}  // namespace

void params_defaults_file(encoderArgs* a) {
  memset(a, 0, sizeof *a);
  a->videoStd = 18;
  a->videoStdString = "XGA";
  a->soundInput = 1;
  a->videoInput = 2;
  a->speechFile = "test.g711";
  a->videoFile = "test.264";
  a->audioFile = "test.aac";
  a->videoBitRate = 2500000;
  a->videoCbr = 1;
  a->networkType = NETTYPE_NONE;
  set_text(a->ip, sizeof a->ip, "0.0.0.0", 15);
  a->videoFrameRate = 25000;
  a->intraFrameInterval = 80;
  a->videoEnable = 1;
  a->audioEnable = 0;
  a->audioSampleRate = 44100;
  a->audioBitRate = 128000;
  a->lum = 20;
  a->volume = 80;
  set_text(a->url, sizeof a->url, "Unset", 127);
  a->bluescreenMode = 1;
}

void params_defaults_cmdline(encoderArgs* a) {
  memset(a, 0, sizeof *a);
  a->videoStd = 18;
  a->videoStdString = "XGA 60Hz";
  a->soundInput = 1;
  a->videoInput = 2;
  a->speechFile = "test.g711";
  a->videoFile = "test.264";
  a->audioFile = "test.aac";
  a->videoCbr = -1;
  a->networkType = NETTYPE_NONE;
  set_text(a->url, sizeof a->url, "Unset", 127);
}

int load_params2(encoderArgs* a, const char* path, int boardType) {
  params_defaults_file(a);
  lookup_codecs(a);
  FILE* fp = fopen(qel_path(path).c_str(), "re");
  if (!fp) {
    QEL_ERR("open %s failed", path);
    return -1;
  }
  char line[1024];
  int head = config_read_header(line, sizeof line, fp, QEL_CFG_HEADER);
  if (head != 0) {
    QEL_ERR(head == CONFIG_NO_LINE ? "read sync info failed" : "sync info error");
    fclose(fp);
    return -1;
  }
  int n = 0;
  while (fgets_skip_comment(line, sizeof line, fp)) {
    strip_line_end(line);
    apply_line(a, line, boardType, &n);
  }
  fclose(fp);
  return 0;
}

static void usage() {
  fprintf(stderr,
          "Usage: encode [options]\n\nYou must supply at least a video or a speech file or both\n"
          "with appropriate extensions for the file formats.\n\n");
}

void parseArgs(int argc, char* argv[], encoderArgs* a, int boardType) {
  params_defaults_cmdline(a);
  lookup_codecs(a);
  static const struct option longOptions[] = {
      {"ipaddr", required_argument, nullptr, 'd'},
      {"port", required_argument, nullptr, 'p'},
      {"framerate", required_argument, nullptr, 'f'},
      {"Intraframeinterval", required_argument, nullptr, 'i'},
      {"audioenable", required_argument, nullptr, 'a'},
      {"videoenable", required_argument, nullptr, 'v'},
      {"resolution", required_argument, nullptr, 'r'},
      {"videobitrate", required_argument, nullptr, 'b'},
      {"videoratecontrol", required_argument, nullptr, 'c'},
      {"audiosamplerate", required_argument, nullptr, 's'},
      {"audiobitrate", required_argument, nullptr, 't'},
      {"videolum", required_argument, nullptr, 'l'},
      {"volume", required_argument, nullptr, 'g'},
      {"videowidth", required_argument, nullptr, 'w'},
      {"videoheight", required_argument, nullptr, 'h'},
      {"netsendtype", required_argument, nullptr, 'n'},
      {"url", required_argument, nullptr, 'u'},
      {"end", no_argument, nullptr, 'e'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 1;
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, "d:p:f:i:s:t:a:v:l:g:r:b:c:w:h:n:u:e", longOptions, nullptr)) != -1) {
    bool ok = true;
    long num = optarg ? read_number(optarg, &ok) : 0;
    switch (c) {
      case 'd': {
        size_t n = strcspn(optarg, " \t");
        set_text(a->ip, sizeof a->ip, optarg, n < 15 ? n : 15);
        printf("ipaddr = %s\n", a->ip);
        break;
      }
      case 'p':
        a->port = static_cast<uint16_t>(num);
        printf("port = %d\n", a->port);
        break;
      case 'f': {
        int v = ok ? times1000(num, &ok) : 0;
        if (ok) a->videoFrameRate = v;
        printf("framerate = %d\n", a->videoFrameRate);
        break;
      }
      case 'i':
        a->intraFrameInterval = static_cast<int>(num);
        printf("Intraframeinterval = %d\n", a->intraFrameInterval);
        break;
      case 'a':
        a->audioEnable = static_cast<int>(num);
        printf("audioenable = %d\n", a->audioEnable);
        break;
      case 'v':
        a->videoEnable = static_cast<int>(num);
        printf("videoenable = %d\n", a->videoEnable);
        break;
      case 'r': {
        size_t n = strcspn(optarg, " \t");
        if (n > 32) printf("solution error,i=%d \n", static_cast<int>(n));
        char name[32];
        set_text(name, sizeof name, optarg, n < 31 ? n : 31);
        get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
        printf("resolution = %s, videoStd = %d\n", name, a->videoStd);
        break;
      }
      case 'b': {
        int v = ok ? times1000(num, &ok) : 0;
        if (ok) a->videoBitRate = v;
        printf("videobitrate = %d\n", a->videoBitRate);
        break;
      }
      case 'c':
        a->videoCbr = static_cast<int>(num);
        printf("videoratecontrol = %d\n", a->videoCbr);
        break;
      case 's':
        a->audioSampleRate = static_cast<int>(num);
        printf("audiosamplerate = %d\n", a->audioSampleRate);
        break;
      case 't': {
        int v = ok ? times1000(num, &ok) : 0;
        if (ok) a->audioBitRate = v;
        printf("audiobitrate = %d\n", a->audioBitRate);
        break;
      }
      case 'l':
        a->lum = static_cast<int>(num);
        printf("videolum = %d\n", a->lum);
        break;
      case 'g':
        a->volume = static_cast<int>(num);
        printf("volume = %d\n", a->volume);
        break;
      case 'w':
        a->imageWidth = static_cast<int>(num);
        printf("videowidth = %d\n", a->imageWidth);
        break;
      case 'h':
        a->imageHeight = static_cast<int>(num);
        printf("videoheight = %d\n", a->imageHeight);
        break;
      case 'n': printf("netsendtype = %s\n", optarg); break;
      case 'u': printf("url = %s\n", qel_mask_url(optarg).c_str()); break;
      case 'e':
      default: usage(); break;
    }
  }
}
