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

// The numeric settings, each with its file key and its command-line option.
// Both readers set the same field in the same unit (x 1000: kbit/s and
// frames/s given, bit/s and frames/s x 1000 kept), but by different rules:
// the file keeps the earlier value when the number read lies outside
// [lo, hi], while the command line takes any number it reads (only a product
// x 1000 that would not fit an int leaves the field unchanged). The video and
// audio enables and the rate control are numbers on the command line but
// words in the file (their file keys are handled apart: key 0 here); the
// port is kept apart too (the file's range, the command line's low 16 bits).
struct NumSetting {
  int key;              // file key (0: command line only)
  char opt;             // command-line option (0: file only)
  const char* fileName;  // printed after a file line
  const char* optName;   // printed after an option
  int encoderArgs::*field;
  int scale;
  long lo, hi;  // the file's accepted values (before scaling)
};

const NumSetting kNumSettings[] = {
    {CFG_IMAGEWIDTH, 'w', "image_width", "videowidth", &encoderArgs::imageWidth, 1, 1, INT_MAX},
    {CFG_IMAGEHEIGHT, 'h', "image_height", "videoheight", &encoderArgs::imageHeight, 1, 1, INT_MAX},
    // above 10000 bit/s once scaled
    {CFG_VIDEOBITRATE, 'b', "video_bit_rate", "videobitrate", &encoderArgs::videoBitRate, 1000, 11, INT_MAX / 1000},
    {CFG_FRAMERATE, 'f', "video_frame_rate", "framerate", &encoderArgs::videoFrameRate, 1000, 1, 199},
    {CFG_INTRA, 'i', "intra_frame_interval", "Intraframeinterval", &encoderArgs::intraFrameInterval, 1, 1, INT_MAX},
    {CFG_SAMPLERATE, 's', "audio_samplerate", "audiosamplerate", &encoderArgs::audioSampleRate, 1, 8000, 44100},
    {CFG_AUDIOBITRATE, 't', "audio_bit_rate", "audiobitrate", &encoderArgs::audioBitRate, 1000, 16, 128},
    {CFG_LUM, 'l', "lum", "videolum", &encoderArgs::lum, 1, INT_MIN, INT_MAX},
    {CFG_VOLUME, 'g', "volume", "volume", &encoderArgs::volume, 1, 0, 200},
    {CFG_BLUESCREEN, 0, "bluescreen_mode", nullptr, &encoderArgs::bluescreenMode, 1, INT_MIN, INT_MAX},
    {0, 'a', nullptr, "audioenable", &encoderArgs::audioEnable, 1, 0, 0},
    {0, 'v', nullptr, "videoenable", &encoderArgs::videoEnable, 1, 0, 0},
    {0, 'c', nullptr, "videoratecontrol", &encoderArgs::videoCbr, 1, 0, 0},
};

const NumSetting* num_setting(int key, char opt) {
  for (const NumSetting& n : kNumSettings)
    if ((key && n.key == key) || (opt && n.opt == opt)) return &n;
  return nullptr;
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
  if (const NumSetting* ns = num_setting(key, 0)) {
    if (ok && num >= ns->lo && num <= ns->hi) a->*ns->field = static_cast<int>(num) * ns->scale;
    printf("\t%d.%s = %d\n", idx, ns->fileName, a->*ns->field);
    return;
  }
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
    case CFG_VIDEOENABLE:
      a->videoEnable = config_enable_word(value);
      printf("\t%d.video_enable = %d\n", idx, a->videoEnable);
      break;
    case CFG_AUDIOENABLE:
      a->audioEnable = config_audio_word(value);
      printf("\t%d.audio_enable = %d\n", idx, a->audioEnable);
      break;
    case CFG_URL:
      set_text(a->url, sizeof a->url, value, 127);
      printf("\t%d.url = %s\n", idx, qel_mask_url(a->url).c_str());
      break;
  }
}

// What the file's and the command line's defaults share; the rest differs.
void params_defaults_common(encoderArgs* a) {
  memset(a, 0, sizeof *a);
  a->videoStd = 18;
  a->soundInput = 1;
  a->videoInput = 2;
  a->speechFile = "test.g711";
  a->videoFile = "test.264";
  a->audioFile = "test.aac";
  a->networkType = NETTYPE_NONE;
  set_text(a->url, sizeof a->url, "Unset", 127);
}

}  // namespace

void params_defaults_file(encoderArgs* a) {
  params_defaults_common(a);
  a->videoStdString = "XGA";
  a->videoBitRate = 2500000;
  a->videoCbr = 1;
  set_text(a->ip, sizeof a->ip, "0.0.0.0", 15);
  a->videoFrameRate = 25000;
  a->intraFrameInterval = 80;
  a->videoEnable = 1;
  a->audioEnable = 0;
  a->audioSampleRate = 44100;
  a->audioBitRate = 128000;
  a->lum = 20;
  a->volume = 80;
  a->bluescreenMode = 1;
}

void params_defaults_cmdline(encoderArgs* a) {
  params_defaults_common(a);
  a->videoStdString = "XGA 60Hz";
  a->videoCbr = -1;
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
    QEL_ERR("%s", config_header_fault(head));
    fclose(fp);
    return -1;
  }
  int n = 0;
  config_each_line(line, sizeof line, fp, [&](char* l) { apply_line(a, l, boardType, &n); });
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
    if (const NumSetting* ns = c > 0 ? num_setting(0, static_cast<char>(c)) : nullptr) {
      if (ns->scale == 1) {
        a->*ns->field = static_cast<int>(num);
      } else {
        int v = ok ? times1000(num, &ok) : 0;
        if (ok) a->*ns->field = v;
      }
      printf("%s = %d\n", ns->optName, a->*ns->field);
      continue;
    }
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
      case 'r': {
        size_t n = strcspn(optarg, " \t");
        if (n > 32) printf("solution error,i=%d \n", static_cast<int>(n));
        char name[32];
        set_text(name, sizeof name, optarg, n < 31 ? n : 31);
        get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
        printf("resolution = %s, videoStd = %d\n", name, a->videoStd);
        break;
      }
      case 'n': printf("netsendtype = %s\n", optarg); break;
      case 'u': printf("url = %s\n", qel_mask_url(optarg).c_str()); break;
      case 'e':
      default: usage(); break;
    }
  }
}
