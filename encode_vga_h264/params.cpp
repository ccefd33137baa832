#include "encode_vga_h264/params.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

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
  errno = 0;
  long v = strtol(s, nullptr, 10);
  *ok = errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
  return *ok ? v : 0;
}

// value x 1000 when it fits an int; *ok false otherwise.
int times1000(long v, bool* ok) {
  if (v > INT_MAX / 1000 || v < INT_MIN / 1000) {
    *ok = false;
    return 0;
  }
  return static_cast<int>(v * 1000);
}

// A value matches a word when it equals the word or is a beginning of it.
bool word_match(const char* value, const char* word) {
  size_t n = strlen(value);
  return strncmp(value, word, n) == 0;
}

enum Key {
  K_VIDEOSTD = 1, K_SOUNDINPUT, K_VIDEOINPUT, K_SPEECHFILE, K_VIDEOFILE, K_AUDIOFILE, K_IMAGEWIDTH,
  K_IMAGEHEIGHT, K_VIDEOBITRATE, K_VIDEOCBR, K_KEYBOARD, K_TIME, K_OSD, K_INTERFACE, K_NETWORK, K_IP,
  K_PORT, K_FRAMERATE, K_INTRA, K_VIDEOENABLE, K_AUDIOENABLE, K_SAMPLERATE, K_AUDIOBITRATE, K_LUM,
  K_VOLUME, K_URL, K_BLUESCREEN,
};

struct KeyName {
  const char* name;
  Key key;
};

const KeyName kKeys[] = {
    {"videostd", K_VIDEOSTD}, {"video_std", K_VIDEOSTD},
    {"soundinput", K_SOUNDINPUT}, {"sound_input", K_SOUNDINPUT},
    {"videoinput", K_VIDEOINPUT}, {"video_input", K_VIDEOINPUT},
    {"speechfile", K_SPEECHFILE}, {"speech_file", K_SPEECHFILE},
    {"videofile", K_VIDEOFILE}, {"video_file", K_VIDEOFILE},
    {"audiofile", K_AUDIOFILE}, {"audio_file", K_AUDIOFILE},
    {"imagewidth", K_IMAGEWIDTH}, {"image_width", K_IMAGEWIDTH},
    {"imageheight", K_IMAGEHEIGHT}, {"image_height", K_IMAGEHEIGHT},
    {"videobitrate", K_VIDEOBITRATE}, {"video_bit_rate", K_VIDEOBITRATE},
    {"videocbr", K_VIDEOCBR}, {"video_cbr", K_VIDEOCBR},
    {"keyboard", K_KEYBOARD}, {"time", K_TIME}, {"osd", K_OSD}, {"interface", K_INTERFACE},
    {"network", K_NETWORK},
    {"ip", K_IP}, {"ipaddr", K_IP},
    {"port", K_PORT},
    {"videoframerate", K_FRAMERATE}, {"video_frame_rate", K_FRAMERATE},
    {"intraframeinterval", K_INTRA}, {"intra_frame_interval", K_INTRA},
    {"videoenable", K_VIDEOENABLE}, {"video_enable", K_VIDEOENABLE}, {"videocompress", K_VIDEOENABLE},
    {"video_compress", K_VIDEOENABLE}, {"video", K_VIDEOENABLE},
    {"audioenable", K_AUDIOENABLE}, {"audio_enable", K_AUDIOENABLE}, {"audiocompress", K_AUDIOENABLE},
    {"audio_compress", K_AUDIOENABLE}, {"audio", K_AUDIOENABLE},
    {"audiosamplerate", K_SAMPLERATE}, {"audio_samplerate", K_SAMPLERATE},
    {"audiobitrate", K_AUDIOBITRATE}, {"audio_bit_rate", K_AUDIOBITRATE},
    {"lum", K_LUM}, {"volume", K_VOLUME}, {"url", K_URL},
    {"bluescreen", K_BLUESCREEN}, {"bluescreen_mode", K_BLUESCREEN},
};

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
    {K_IMAGEWIDTH, 'w', "image_width", "videowidth", &encoderArgs::imageWidth, 1, 1, INT_MAX},
    {K_IMAGEHEIGHT, 'h', "image_height", "videoheight", &encoderArgs::imageHeight, 1, 1, INT_MAX},
    // above 10000 bit/s once scaled
    {K_VIDEOBITRATE, 'b', "video_bit_rate", "videobitrate", &encoderArgs::videoBitRate, 1000, 11, INT_MAX / 1000},
    {K_FRAMERATE, 'f', "video_frame_rate", "framerate", &encoderArgs::videoFrameRate, 1000, 1, 199},
    {K_INTRA, 'i', "intra_frame_interval", "Intraframeinterval", &encoderArgs::intraFrameInterval, 1, 1, INT_MAX},
    {K_SAMPLERATE, 's', "audio_samplerate", "audiosamplerate", &encoderArgs::audioSampleRate, 1, 8000, 44100},
    {K_AUDIOBITRATE, 't', "audio_bit_rate", "audiobitrate", &encoderArgs::audioBitRate, 1000, 16, 128},
    {K_LUM, 'l', "lum", "videolum", &encoderArgs::lum, 1, INT_MIN, INT_MAX},
    {K_VOLUME, 'g', "volume", "volume", &encoderArgs::volume, 1, 0, 200},
    {K_BLUESCREEN, 0, "bluescreen_mode", nullptr, &encoderArgs::bluescreenMode, 1, INT_MIN, INT_MAX},
    {0, 'a', nullptr, "audioenable", &encoderArgs::audioEnable, 1, 0, 0},
    {0, 'v', nullptr, "videoenable", &encoderArgs::videoEnable, 1, 0, 0},
    {0, 'c', nullptr, "videoratecontrol", &encoderArgs::videoCbr, 1, 0, 0},
};

const NumSetting* num_setting(int key, char opt) {
  for (const NumSetting& n : kNumSettings)
    if ((key && n.key == key) || (opt && n.opt == opt)) return &n;
  return nullptr;
}

// The first name of the table that the key equals or begins.
int match_key(const char* key, size_t keylen) {
  for (const KeyName& k : kKeys)
    if (keylen <= strlen(k.name) && strncmp(key, k.name, keylen) == 0) return k.key;
  return 0;
}

// Applies one line (without its line end); n counts the recognised keys.
void apply_line(encoderArgs* a, char* line, int boardType, int* n) {
  char* p = line + skip_blank(line);
  size_t keylen = 0;
  while (p[keylen] && is_key_char(p[keylen])) keylen++;
  if (keylen == 0) return;
  strntolower(p, static_cast<int>(keylen));
  int key = match_key(p, keylen);
  if (!key) return;
  char* value = p + keylen;
  while (*value && !is_key_char(*value)) value++;
  // Standard names and the URL (RTMP stream keys, RTSP stream names) are
  // case-sensitive; every other value is compared in lower case.
  if (key != K_VIDEOSTD && key != K_URL) strtolower(value);
  bool ok = true;
  long num = read_number(value, &ok);
  int idx = ++*n;
  if (const NumSetting* ns = num_setting(key, 0)) {
    if (ok && num >= ns->lo && num <= ns->hi) a->*ns->field = static_cast<int>(num) * ns->scale;
    printf("\t%d.%s = %d\n", idx, ns->fileName, a->*ns->field);
    return;
  }
  switch (key) {
    case K_VIDEOSTD: {
      char name[32];
      set_text(name, sizeof name, value, 31);
      get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
      printf("\t%d.video_std = %d, videoStdString = %s\n", idx, a->videoStd, a->videoStdString);
      break;
    }
    case K_SOUNDINPUT: printf("\t%d.sound_input = %s\n", idx, value); break;
    case K_VIDEOINPUT: printf("\t%d.video_input = %s\n", idx, value); break;
    case K_SPEECHFILE: printf("\t%d.speech_file = %s\n", idx, value); break;
    case K_VIDEOFILE: printf("\t%d.video_file = %s\n", idx, value); break;
    case K_AUDIOFILE: printf("\t%d.audio_file = %s\n", idx, value); break;
    case K_VIDEOCBR:
      a->videoCbr = (word_match(value, "disable") || word_match(value, "0")) ? 0 : 1;
      printf("\t%d.video_cbr = %d\n", idx, a->videoCbr);
      break;
    case K_KEYBOARD: printf("\t%d.keyboard = %s\n", idx, value); break;
    case K_TIME: printf("\t%d.time = %s\n", idx, value); break;
    case K_OSD: printf("\t%d.osd = %s\n", idx, value); break;
    case K_INTERFACE: printf("\t%d.interface = %s\n", idx, value); break;
    case K_NETWORK: {
      static const struct { const char* w; uint16_t t; } words[] = {
          {"udp", NETTYPE_UDP},   {"tcp", NETTYPE_TCP},   {"c1", NETTYPE_C1},       {"rtsp", NETTYPE_RTSP},
          {"rtmp", NETTYPE_RTMP}, {"http", NETTYPE_HTTP}, {"onvif", NETTYPE_ONVIF}, {"vsip", NETTYPE_VSIP}};
      for (auto& w : words)
        if (word_match(value, w.w)) {
          a->networkType = w.t;
          break;
        }
      printf("\t%d.network = %d\n", idx, a->networkType);
      break;
    }
    case K_IP:
      set_text(a->ip, sizeof a->ip, value, 15);
      printf("\t%d.ip = %s\n", idx, a->ip);
      break;
    case K_PORT:
      if (ok && num >= 0 && num <= 65534) a->port = static_cast<uint16_t>(num);
      printf("\t%d.port = %d\n", idx, a->port);
      break;
    case K_VIDEOENABLE:
      a->videoEnable = (word_match(value, "0") || word_match(value, "disable")) ? 0 : 1;
      printf("\t%d.video_enable = %d\n", idx, a->videoEnable);
      break;
    case K_AUDIOENABLE:
      if (word_match(value, "0") || word_match(value, "disable")) a->audioEnable = 0;
      else if (word_match(value, "g711") || word_match(value, "g.711")) a->audioEnable = 2;
      else a->audioEnable = 1;
      printf("\t%d.audio_enable = %d\n", idx, a->audioEnable);
      break;
    case K_URL:
      set_text(a->url, sizeof a->url, value, 127);
      printf("\t%d.url = %s\n", idx, qel_mask_url(a->url).c_str());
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
  if (!fgets_skip_comment(line, sizeof line, fp)) {
    QEL_ERR("read sync info failed");
    fclose(fp);
    return -1;
  }
  strip_line_end(line);
  if (strncmp(line, QEL_CFG_HEADER, strlen(QEL_CFG_HEADER)) != 0) {
    QEL_ERR("sync info error");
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
