#include "encode_vga_h264/params.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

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

// How a key's value is read.
enum class KeyKind {
  Show,      // printed only
  Standard,  // a standard name (keeps its case), resolved by get_videostd
  Text,      // a text, compared in lower case (the address)
  Url,       // a text that keeps its case, printed with its credentials masked
  Number,    // a decimal number, taken only inside [lo, hi], then scaled
  Enable,    // "disable" or "0": 0; anything else 1
  Audio,     // "0" or "disable": 0; "g711" or "g.711": 2; anything else 1
  SendType,  // one of the send-type words
};

// One key of the file, with its command-line option where it has one: the
// name its log line shows, how the file's value is read, the field it sets
// (offset and size in encoderArgs: a char array for the texts, an int or a
// 16-bit number otherwise), the file's accepted numbers (before scaling), the
// field's unit per unit of the value (x 1000: kbit/s and frames/s given,
// bit/s and frames/s x 1000 kept), and the option with its long name.
//
// Both readers set the same field in the same unit, but by different rules:
// the file keeps the earlier value when the number read lies outside
// [lo, hi], while the command line takes any number it reads (only a product
// x 1000 that would not fit an int leaves the field unchanged; a 16-bit field
// takes the low 16 bits). The enables and the rate control are words in the
// file but numbers on the command line; the address is cut at its first
// blank there; the send type and the URL are printed there and not taken.
struct KeySpec {
  ConfigKey key;
  const char* name;
  KeyKind kind;
  size_t offset, size;
  long lo, hi;
  int scale;
  char opt;
  const char* optName;
};

// In the order of the command-line options, then the keys the file alone has.
#define FIELD(f) offsetof(encoderArgs, f), sizeof(encoderArgs::f)
#define NO_FIELD 0, 0
const KeySpec kKeys[] = {
    {CFG_IP, "ip", KeyKind::Text, FIELD(ip), 0, 0, 1, 'd', "ipaddr"},
    {CFG_PORT, "port", KeyKind::Number, FIELD(port), 0, 65534, 1, 'p', "port"},
    {CFG_FRAMERATE, "video_frame_rate", KeyKind::Number, FIELD(videoFrameRate), 1, 199, 1000, 'f', "framerate"},
    {CFG_INTRA, "intra_frame_interval", KeyKind::Number, FIELD(intraFrameInterval), 1, INT_MAX, 1, 'i',
     "Intraframeinterval"},
    {CFG_AUDIOENABLE, "audio_enable", KeyKind::Audio, FIELD(audioEnable), 0, 0, 1, 'a', "audioenable"},
    {CFG_VIDEOENABLE, "video_enable", KeyKind::Enable, FIELD(videoEnable), 0, 0, 1, 'v', "videoenable"},
    {CFG_VIDEOSTD, "video_std", KeyKind::Standard, FIELD(videoStd), 0, 0, 1, 'r', "resolution"},
    // above 10000 bit/s once scaled
    {CFG_VIDEOBITRATE, "video_bit_rate", KeyKind::Number, FIELD(videoBitRate), 11, INT_MAX / 1000, 1000, 'b',
     "videobitrate"},
    {CFG_VIDEOCBR, "video_cbr", KeyKind::Enable, FIELD(videoCbr), 0, 0, 1, 'c', "videoratecontrol"},
    {CFG_SAMPLERATE, "audio_samplerate", KeyKind::Number, FIELD(audioSampleRate), 8000, 44100, 1, 's',
     "audiosamplerate"},
    {CFG_AUDIOBITRATE, "audio_bit_rate", KeyKind::Number, FIELD(audioBitRate), 16, 128, 1000, 't', "audiobitrate"},
    {CFG_LUM, "lum", KeyKind::Number, FIELD(lum), INT_MIN, INT_MAX, 1, 'l', "videolum"},
    {CFG_VOLUME, "volume", KeyKind::Number, FIELD(volume), 0, 200, 1, 'g', "volume"},
    {CFG_IMAGEWIDTH, "image_width", KeyKind::Number, FIELD(imageWidth), 1, INT_MAX, 1, 'w', "videowidth"},
    {CFG_IMAGEHEIGHT, "image_height", KeyKind::Number, FIELD(imageHeight), 1, INT_MAX, 1, 'h', "videoheight"},
    {CFG_NETWORK, "network", KeyKind::SendType, FIELD(networkType), 0, 0, 1, 'n', "netsendtype"},
    {CFG_URL, "url", KeyKind::Url, FIELD(url), 0, 0, 1, 'u', "url"},
    {CFG_SOUNDINPUT, "sound_input", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_VIDEOINPUT, "video_input", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_SPEECHFILE, "speech_file", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_VIDEOFILE, "video_file", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_AUDIOFILE, "audio_file", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_KEYBOARD, "keyboard", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_TIME, "time", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_OSD, "osd", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_INTERFACE, "interface", KeyKind::Show, NO_FIELD, 0, 0, 1, 0, nullptr},
    {CFG_BLUESCREEN, "bluescreen_mode", KeyKind::Number, FIELD(bluescreenMode), INT_MIN, INT_MAX, 1, 0, nullptr},
};
#undef FIELD
#undef NO_FIELD

// The supervisor's own keys (ethernet, edidlock, captureauto) have no row:
// they mean nothing to the encoder.
const KeySpec* key_spec(int key, char opt) {
  for (const KeySpec& k : kKeys)
    if ((key && k.key == key) || (opt && k.opt == opt)) return &k;
  return nullptr;
}

char* field_text(encoderArgs* a, const KeySpec& k) { return reinterpret_cast<char*>(a) + k.offset; }

// The numeric field of a key: an int, or an unsigned 16-bit number.
int field_number(const encoderArgs* a, const KeySpec& k) {
  const char* p = reinterpret_cast<const char*>(a) + k.offset;
  if (k.size == sizeof(uint16_t)) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  int v;
  memcpy(&v, p, sizeof v);
  return v;
}

void set_field_number(encoderArgs* a, const KeySpec& k, long v) {
  char* p = reinterpret_cast<char*>(a) + k.offset;
  if (k.size == sizeof(uint16_t)) {
    const auto n = static_cast<uint16_t>(v);
    memcpy(p, &n, sizeof n);
  } else {
    const auto n = static_cast<int>(v);
    memcpy(p, &n, sizeof n);
  }
}

// The file's words for the send types, as the encoder numbers them.
const uint16_t kSendTypes[] = {NETTYPE_UDP,  NETTYPE_TCP,  NETTYPE_C1,    NETTYPE_RTSP,
                               NETTYPE_RTMP, NETTYPE_HTTP, NETTYPE_ONVIF, NETTYPE_VSIP};

// Applies one line (without its line end); n counts the recognised keys.
void apply_line(encoderArgs* a, char* line, int boardType, int* n) {
  ConfigKV kv;
  if (!config_split(line, &kv)) return;
  const int key = config_key_lookup(kv.key, kv.keylen);
  const KeySpec* k = key != CFG_NONE ? key_spec(key, 0) : nullptr;
  if (!k) return;
  char* value = kv.value;
  // Standard names and the URL (RTMP stream keys, RTSP stream names) are
  // case-sensitive; every other value is compared in lower case.
  if (k->kind != KeyKind::Standard && k->kind != KeyKind::Url) strtolower(value);
  bool ok = true;
  const long num = read_number(value, &ok);
  const int idx = ++*n;
  switch (k->kind) {
    case KeyKind::Show: printf("\t%d.%s = %s\n", idx, k->name, value); return;
    case KeyKind::Standard: {
      char name[32];
      set_text(name, sizeof name, value, sizeof name - 1);
      get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
      printf("\t%d.%s = %d, videoStdString = %s\n", idx, k->name, a->videoStd, a->videoStdString);
      return;
    }
    case KeyKind::Text:
      set_text(field_text(a, *k), k->size, value, k->size - 1);
      printf("\t%d.%s = %s\n", idx, k->name, field_text(a, *k));
      return;
    case KeyKind::Url:
      set_text(field_text(a, *k), k->size, value, k->size - 1);
      printf("\t%d.%s = %s\n", idx, k->name, qel_mask_url(field_text(a, *k)).c_str());
      return;
    case KeyKind::Number:
      if (ok && num >= k->lo && num <= k->hi) set_field_number(a, *k, num * k->scale);
      break;
    case KeyKind::Enable: set_field_number(a, *k, config_enable_word(value)); break;
    case KeyKind::Audio: set_field_number(a, *k, config_audio_word(value)); break;
    case KeyKind::SendType: {
      const int w = config_sendtype_index(value);
      if (w >= 0) set_field_number(a, *k, kSendTypes[w]);
      break;
    }
  }
  printf("\t%d.%s = %d\n", idx, k->name, field_number(a, *k));
}

// One command-line option with its argument.
void apply_option(encoderArgs* a, const KeySpec& k, const char* arg, int boardType) {
  switch (k.kind) {
    case KeyKind::Text: {
      const size_t n = strcspn(arg, " \t");
      set_text(field_text(a, k), k.size, arg, n < k.size - 1 ? n : k.size - 1);
      printf("%s = %s\n", k.optName, field_text(a, k));
      return;
    }
    case KeyKind::Standard: {
      const size_t n = strcspn(arg, " \t");
      if (n > 32) printf("solution error,i=%d \n", static_cast<int>(n));
      char name[32];
      set_text(name, sizeof name, arg, n < sizeof name - 1 ? n : sizeof name - 1);
      get_videostd(name, &a->videoStd, &a->videoStdString, boardType);
      printf("%s = %s, videoStd = %d\n", k.optName, name, a->videoStd);
      return;
    }
    case KeyKind::SendType: printf("%s = %s\n", k.optName, arg); return;
    case KeyKind::Url: printf("%s = %s\n", k.optName, qel_mask_url(arg).c_str()); return;
    case KeyKind::Show: return;
    case KeyKind::Number:
    case KeyKind::Enable:
    case KeyKind::Audio: {
      bool ok = true;
      const long num = read_number(arg, &ok);
      if (k.scale == 1) {
        set_field_number(a, k, num);
      } else {
        const int v = ok ? times1000(num, &ok) : 0;
        if (ok) set_field_number(a, k, v);
      }
      printf("%s = %d\n", k.optName, field_number(a, k));
      return;
    }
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
  // The options of the key table, each taking an argument, and -e (end).
  static const std::vector<option> longOptions = [] {
    std::vector<option> o;
    for (const KeySpec& k : kKeys)
      if (k.opt) o.push_back({k.optName, required_argument, nullptr, k.opt});
    o.push_back({"end", no_argument, nullptr, 'e'});
    o.push_back({nullptr, 0, nullptr, 0});
    return o;
  }();
  static const std::string shortOptions = [] {
    std::string s;
    for (const KeySpec& k : kKeys)
      if (k.opt) s += std::string(1, k.opt) + ":";
    return s + "e";
  }();
  optind = 1;
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
    const KeySpec* k = c > 0 && c != 'e' ? key_spec(0, static_cast<char>(c)) : nullptr;
    if (k && optarg) {
      apply_option(a, *k, optarg, boardType);
    } else {
      usage();  // -e, and any option the table does not know
    }
  }
}
