#include "master/settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/config_keys.h"
#include "common/config_line.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/url_mask.h"

// These start values repeat the ones in settings_defaults. A default changed only here is lost as
// soon as settings_to_globals copies a record over it.
char g_resolution[64] = "XGA";
std::uint16_t g_videowidth = 0;
std::uint16_t g_videoheight = 0;
std::uint16_t g_kbps = 2000;
std::uint16_t g_cbr = 1;
std::uint16_t g_framerate = 25;
std::uint16_t g_iinterval = 80;
std::uint16_t g_video = 1;
std::uint16_t g_netsendtype = NETSEND_UDP;
char g_ip[16] = "0.0.0.0";
std::uint16_t g_port = 0;
std::uint16_t g_audio = 1;
std::uint16_t g_audio_hz = 44100;
std::int16_t g_audio_kbps = 128;
std::uint16_t g_lum = 20;
std::uint16_t g_volume = 80;
struct netext g_netext = {200, 0, "Unset", "", ""};
std::int32_t g_ethernet = 0;
std::int32_t g_bluescreen = 1;
std::int32_t g_edidlock = 0;
std::int32_t g_capture_auto = 0;

pthread_mutex_t g_settings_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Copies a text value into its field: at most size-1 characters, ending at
// the first control character (so no CR, LF or other control character can
// reach the file and start a line of its own), the rest of the field zero.
void copy_text(char* dst, size_t size, const char* src) {
  // The scan stops at size - 1, so a 16-byte field takes 15 characters, just enough for
  // 255.255.255.255. Without the cast, bytes from 0x80 up would be negative where char is signed
  // and would end the text like control characters.
  size_t n = 0;
  while (n + 1 < size && src[n] && !(static_cast<unsigned char>(src[n]) < 0x20 || src[n] == 0x7F)) n++;
  memcpy(dst, src, n);
  // n is at most size - 1, so at least one zero is written and the text is terminated, even when
  // src is empty.
  memset(dst + n, 0, size - n);
}

// The send types in the order of the file's words (config_sendtype_index).
struct SendWord {
  const char* word;
  std::uint16_t type;
};
// Used in both directions: apply_line picks an entry by index, netsendtype_word searches by
// number. The index is not the number: rtmp stands at index 4 and has type 6.
const SendWord kSendWords[] = {
    {"udp", NETSEND_UDP},   {"tcp", NETSEND_TCP},   {"c1", NETSEND_C1},       {"rtsp", NETSEND_RTSP},
    {"rtmp", NETSEND_RTMP}, {"http", NETSEND_HTTP}, {"onvif", NETSEND_ONVIF}, {"vsip", NETSEND_VSIP},
};

// How a key's value is read into its field.
enum class KeyKind {
  Show,      // printed only
  Name,      // a text that keeps its case (the standard name)
  Text,      // a text, compared in lower case (the address)
  Url,       // a text that keeps its case, printed with its credentials masked
  Number,    // a decimal number, taken only inside [lo, hi]
  Enable,    // "disable" or "0": 0; anything else 1
  Audio,     // "0" or "disable": 0; "g711" or "g.711": 2; anything else 1
  SendType,  // one of the send-type words
};

// One key of the file: the name its log line shows, how its value is read,
// the field it sets (offset and size in the record: a char array for the
// texts, a 16- or 32-bit number otherwise) and, for numbers, the values
// taken; any other number leaves the field as it was.
struct KeySpec {
  ConfigKey key;
  const char* name;
  KeyKind kind;
  size_t offset, size;
  long long lo, hi;
};

#define FIELD(f) offsetof(settings_record, f), sizeof(settings_record::f)
#define NO_FIELD 0, 0
const KeySpec kKeys[] = {
    {CFG_VIDEOSTD, "video_std", KeyKind::Name, FIELD(resolution), 0, 0},
    {CFG_SOUNDINPUT, "sound_input", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_VIDEOINPUT, "video_input", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_SPEECHFILE, "speech_file", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_VIDEOFILE, "video_file", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_AUDIOFILE, "audio_file", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_IMAGEWIDTH, "image_width", KeyKind::Number, FIELD(videowidth), 1, UINT16_MAX},
    {CFG_IMAGEHEIGHT, "image_height", KeyKind::Number, FIELD(videoheight), 1, UINT16_MAX},
    {CFG_VIDEOBITRATE, "video_bit_rate", KeyKind::Number, FIELD(kbps), 11, UINT16_MAX},
    {CFG_VIDEOCBR, "video_cbr", KeyKind::Enable, FIELD(cbr), 0, 0},
    {CFG_KEYBOARD, "keyboard", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_TIME, "time", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_OSD, "osd", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_INTERFACE, "interface", KeyKind::Show, NO_FIELD, 0, 0},
    {CFG_NETWORK, "network", KeyKind::SendType, FIELD(netsendtype), 0, 0},
    {CFG_IP, "ip", KeyKind::Text, FIELD(ip), 0, 0},
    {CFG_PORT, "port", KeyKind::Number, FIELD(port), 1, 65535},
    {CFG_FRAMERATE, "video_frame_rate", KeyKind::Number, FIELD(framerate), 1, 199},
    {CFG_INTRA, "intra_frame_interval", KeyKind::Number, FIELD(iinterval), 1, UINT16_MAX},
    {CFG_VIDEOENABLE, "video_compress", KeyKind::Enable, FIELD(video), 0, 0},
    {CFG_AUDIOENABLE, "audio_compress", KeyKind::Audio, FIELD(audio), 0, 0},
    {CFG_SAMPLERATE, "audio_samplerate", KeyKind::Number, FIELD(audio_hz), 8000, 44100},
    {CFG_AUDIOBITRATE, "audio_bit_rate", KeyKind::Number, FIELD(audio_kbps), 16, 128},
    {CFG_LUM, "lum", KeyKind::Number, FIELD(lum), 0, UINT16_MAX},
    {CFG_VOLUME, "volume", KeyKind::Number, FIELD(volume), 0, 200},
    {CFG_URL, "url", KeyKind::Url, FIELD(url), 0, 0},
    // Written as unsigned 32-bit numbers, so read back over that range too.
    {CFG_BLUESCREEN, "bluescreen", KeyKind::Number, FIELD(bluescreen), INT32_MIN, UINT32_MAX},
    {CFG_ETHERNET, "ethernet", KeyKind::Enable, FIELD(ethernet), 0, 0},
    {CFG_EDIDLOCK, "edidlock", KeyKind::Number, FIELD(edidlock), INT32_MIN, UINT32_MAX},
    {CFG_CAPTUREAUTO, "captureauto", KeyKind::Number, FIELD(capture_auto), INT32_MIN, UINT32_MAX},
};
#undef FIELD
#undef NO_FIELD

// The numeric field of a key: a 16-bit field is unsigned, a 32-bit one signed.
long long field_number(const settings_record* r, const KeySpec& k) {
  const char* p = reinterpret_cast<const char*>(r) + k.offset;
  if (k.size == sizeof(std::uint16_t)) {
    std::uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  std::int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void set_field_number(settings_record* r, const KeySpec& k, long long v) {
  char* p = reinterpret_cast<char*>(r) + k.offset;
  if (k.size == sizeof(std::uint16_t)) {
    const auto n = static_cast<std::uint16_t>(v);
    memcpy(p, &n, sizeof n);
  } else {
    const auto n = static_cast<std::int32_t>(v);
    memcpy(p, &n, sizeof n);
  }
}

// Applies one line (without its line end); n counts the recognised keys.
void apply_line(settings_record* r, char* line, int* n) {
  ConfigKV kv;
  if (!config_split(line, &kv)) return;
  const ConfigKey key = config_key_lookup(kv.key, kv.keylen);
  const KeySpec* k = nullptr;
  for (const KeySpec& s : kKeys) {
    if (s.key == key) {
      k = &s;
      break;
    }
  }
  if (!k) return;
  char* value = kv.value;
  // Standard names and the URL (RTMP stream keys, RTSP stream names) keep
  // their case; every other value is compared in lower case.
  if (k->kind != KeyKind::Name && k->kind != KeyKind::Url) strtolower(value);
  char* text = reinterpret_cast<char*>(r) + k->offset;
  bool ok = true;
  const long long num = config_number(value, &ok);
  switch (k->kind) {
    case KeyKind::Show: text = value; break;
    case KeyKind::Name:
    case KeyKind::Text:
    case KeyKind::Url: copy_text(text, k->size, value); break;
    case KeyKind::Number:
      if (ok && num >= k->lo && num <= k->hi) set_field_number(r, *k, num);
      break;
    case KeyKind::Enable: set_field_number(r, *k, config_enable_word(value)); break;
    case KeyKind::Audio: set_field_number(r, *k, config_audio_word(value)); break;
    case KeyKind::SendType: {
      const int w = config_sendtype_index(value);
      if (w >= 0) set_field_number(r, *k, kSendWords[w].type);
      break;
    }
  }
  // The value in force, as each key's log line shows it.
  const int idx = ++*n;
  switch (k->kind) {
    case KeyKind::Show:
    case KeyKind::Name:
    case KeyKind::Text: printf("\t%d.%s = %s\n", idx, k->name, text); break;
    case KeyKind::Url: printf("\t%d.%s = %s\n", idx, k->name, qel_mask_url(text).c_str()); break;
    default: printf("\t%d.%s = %lld\n", idx, k->name, field_number(r, *k)); break;
  }
}

}  // namespace

void settings_defaults(settings_record* r) {
  memset(r, 0, sizeof *r);
  copy_text(r->resolution, sizeof r->resolution, "XGA");
  r->kbps = 2000;
  r->cbr = 1;
  r->netsendtype = NETSEND_UDP;
  copy_text(r->ip, sizeof r->ip, "0.0.0.0");
  r->port = 0;
  r->framerate = 25;
  r->iinterval = 80;
  r->video = 1;
  r->audio = 1;
  r->audio_hz = 44100;
  r->audio_kbps = 128;
  r->lum = 20;
  r->volume = 80;
  copy_text(r->url, sizeof r->url, "Unset");
  r->ethernet = 0;
  r->bluescreen = 1;
  r->edidlock = 0;
  r->capture_auto = 0;
  copy_text(r->speech_file, sizeof r->speech_file, "test.g711");
  copy_text(r->video_file, sizeof r->video_file, "test.264");
  copy_text(r->audio_file, sizeof r->audio_file, "test.aac");
}

int load_params2(settings_record* rec, const char* path) {
  QEL_INFO("Master Load Params2:");
  if (!rec || !path) return -1;
  // Done before the file is opened, so that the failure returns below leave a complete record the
  // caller can still use.
  settings_defaults(rec);
  FILE* fp = fopen(qel_path(path).c_str(), "re");
  if (!fp) {
    printf("main:open %s failed \n", path);
    return -1;
  }
  char line[4096];
  int head = config_read_header(line, sizeof line, fp, MASTER_CFG_HEADER);
  if (head != CONFIG_NO_LINE) printf("\thead=%s\n", line);
  if (head != 0) {
    QEL_ERR("%s", config_header_fault(head));
    fclose(fp);
    return -1;
  }
  int n = 0;
  config_each_line(line, sizeof line, fp, [&](char* l) { apply_line(rec, l, &n); });
  fclose(fp);
  fflush(stdout);
  // Zero is a success too: a file with a good header and no known key yields the defaults.
  return n;
}

const char* netsendtype_word(int t) {
  for (const SendWord& w : kSendWords)
    if (w.type == t) return w.word;
  return "udp";
}

int save_params2(const char* path) {
  ScopedLock lock(&g_settings_lock);
  // The file is composed in memory and then replaced whole (synced, so that
  // it survives a power cut): a reader never sees a part of it.
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  if (!fp) {
    QEL_ERR("open configure file failed, path=%s", path);
    return -1;
  }
  // Texts go out as copy_text bounds them: never past their field, never a
  // control character.
  char resolution[sizeof g_resolution], ip[sizeof g_ip], url[sizeof g_netext.url];
  copy_text(resolution, sizeof resolution, g_resolution);
  copy_text(ip, sizeof ip, g_ip);
  copy_text(url, sizeof url, g_netext.url);
  fprintf(fp, "%s\n", MASTER_CFG_HEADER);
  fprintf(fp, "video_std=%s\n", resolution);
  fprintf(fp, "#sound_input=LINE\n");
  fprintf(fp, "#video_input=COMPONENT\n");
  fprintf(fp, "speech_file=test.g711\n");
  fprintf(fp, "video_file=test.264\n");
  fprintf(fp, "audio_file=test.aac\n");
  fprintf(fp, "image_width=%hu\n", g_videowidth);
  fprintf(fp, "image_height=%hu\n", g_videoheight);
  fprintf(fp, "video_bit_rate=%hu\n", g_kbps);
  fprintf(fp, "video_cbr=%s\n", g_cbr ? "enable" : "disable");
  fprintf(fp, "#keyboard=invalid\n");
  fprintf(fp, "#time=invalid\n");
  fprintf(fp, "#osd=invalid\n");
  fprintf(fp, "#interface=invalid\n");
  fprintf(fp, "network=%s\n", netsendtype_word(g_netsendtype));
  fprintf(fp, "ip=%s\n", ip);
  fprintf(fp, "port=%hu\n", g_port);
  fprintf(fp, "video_frame_rate=%hu\n", g_framerate);
  fprintf(fp, "intra_frame_interval=%hu\n", g_iinterval);
  fprintf(fp, "#video_frequency=invalid\n");
  fprintf(fp, "video_compress=%hu\n", g_video);
  fprintf(fp, "audio_compress=%hu\n", g_audio);
  fprintf(fp, "audio_samplerate=%hu\n", g_audio_hz);
  fprintf(fp, "audio_bit_rate=%hd\n", g_audio_kbps);
  fprintf(fp, "lum=%hu\n", g_lum);
  fprintf(fp, "volume=%hu\n", g_volume);
  fprintf(fp, "url=%s\n", url);
  fprintf(fp, "ethernet=%u\n", static_cast<unsigned>(g_ethernet));
  fprintf(fp, "bluescreen=%u\n", static_cast<unsigned>(g_bluescreen));
  fprintf(fp, "edidlock=%u\n", static_cast<unsigned>(g_edidlock));
  fprintf(fp, "captureauto=%u\n", static_cast<unsigned>(g_capture_auto));
  int r = fclose(fp) == 0 ? atomic_file_replace(qel_path(path), text, len, 0644) : ATOMIC_FILE_NOT_WRITTEN;
  free(text);
  if (r == ATOMIC_FILE_NO_TEMP) {
    QEL_ERR("open configure file failed, path=%s", path);
    return -1;
  }
  if (r != 0) {
    QEL_ERR("write configure file failed, path=%s", path);
    return -1;
  }
  return 0;
}

void settings_to_globals(const settings_record* r) {
  ScopedLock lock(&g_settings_lock);
  copy_text(g_resolution, sizeof g_resolution, r->resolution);
  // The 16-bit casts lose nothing for numbers that came through take, whose upper limits are at
  // most 65535. A sample rate of 44100 fits because g_audio_hz is unsigned.
  g_videowidth = static_cast<std::uint16_t>(r->videowidth);
  g_videoheight = static_cast<std::uint16_t>(r->videoheight);
  g_kbps = static_cast<std::uint16_t>(r->kbps);
  g_cbr = static_cast<std::uint16_t>(r->cbr);
  g_framerate = static_cast<std::uint16_t>(r->framerate);
  g_iinterval = static_cast<std::uint16_t>(r->iinterval);
  g_video = static_cast<std::uint16_t>(r->video);
  g_netsendtype = r->netsendtype;
  copy_text(g_ip, sizeof g_ip, r->ip);
  g_port = r->port;
  g_audio = static_cast<std::uint16_t>(r->audio);
  g_audio_hz = static_cast<std::uint16_t>(r->audio_hz);
  g_audio_kbps = static_cast<std::int16_t>(r->audio_kbps);
  g_lum = static_cast<std::uint16_t>(r->lum);
  g_volume = static_cast<std::uint16_t>(r->volume);
  // The size, type, account and password in g_netext are not part of the record and keep their
  // values.
  copy_text(g_netext.url, sizeof g_netext.url, r->url);
  g_ethernet = r->ethernet;
  g_bluescreen = r->bluescreen;
  g_edidlock = r->edidlock;
  g_capture_auto = r->capture_auto;
}

void settings_board_overrides(int boardtype, int load_failed) {
  ScopedLock lock(&g_settings_lock);
  if (boardtype == 9) {
    // Applies whatever the file said. As save_params2 writes the globals, the next save stores
    // audio_compress=0 unless g_audio changes again.
    g_audio = 0;
    printf("[Master main]Disable Audio for T450!! ");
  }
  // A file that loaded keeps its own video_std; only the default XGA is replaced.
  if (boardtype == 7 && load_failed) {
    copy_text(g_resolution, sizeof g_resolution, "SDIV_1280x720_60Hz");
    printf("[Master main] Set default input value for T440 SDI board !! ");
  }
  fflush(stdout);
}
