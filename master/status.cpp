/*
 * Turns the supervisor's settings into the status record. getqelstatus fills a local record under
 * the settings lock from the network settings, the version files and the setting globals, then
 * copies the result into the caller's record. The input type and size come from g_resolution in
 * three tries: an exact match in a table of names, then customstd.cfg for the three custom names,
 * and last a parse of the composed name in gresolution_to_valum. The type found is also kept in
 * the global peripheral_type.
 */
#include "master/status.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/board_type.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "master/identity.h"
#include "master/settings.h"

struct qelstatus qelstatus;
// getqelstatus takes g_settings_lock while its caller holds this mutex, so the order is this one
// first. Code that took them the other way round could deadlock with a status rebuild.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t peripheral_type = 0;

namespace {
// One fixed standard name with the size and type reported for it. A width and height of 0 mean
// that the name itself gives no size, as with the AUTO entries.
struct NamedInput {
  const char* name;
  uint16_t width, height, type;
};
const NamedInput kNamedInputs[] = {
    {"SVGA", 800, 600, 3},       {"XGA", 1024, 768, 3},       {"SXGA", 1280, 1024, 3},
    {"WXGAI", 1280, 768, 3},     {"WXGAII", 1440, 900, 3},    {"WXGAIII", 1280, 800, 3},
    {"WXGAIV", 1280, 720, 3},    {"WXGAV", 1360, 768, 3},     {"WXGAVI", 1920, 1080, 3},
    {"XVGA", 1280, 960, 3},      {"SXGAPLUS", 1400, 1050, 3}, {"WSXGAPLUS", 1680, 1050, 3},
    {"UXGA", 1600, 1200, 3},     {"WXGAVII", 1600, 900, 3},   {"WUXGA", 1920, 1200, 3},
    {"1080P50", 1920, 1080, 7},  {"1080P60", 1920, 1080, 8},  {"1080I50", 1920, 1080, 5},
    {"1080I60", 1920, 1080, 6},  {"1080P25", 1920, 1080, 9},  {"1080P30", 1920, 1080, 10},
    {"720P50", 1280, 720, 7},    {"720P60", 1280, 720, 8},    {"576P", 720, 576, 7},
    {"480P", 720, 480, 8},       {"HDMI1080P", 1920, 1080, 12}, {"HDMI720P", 1280, 720, 12},
    {"AUTO", 0, 0, 3},           {"HDMI_AUTO", 0, 0, 12},     {"HDVI_AUTO", 0, 0, 12},
};

// Pairs a refresh rate with an input type. The same rate has different types in different tables,
// for example 60 is 3 for VGA_ names but 12 or 25 for HDMI_ names.
struct FreqType {
  int hz;
  uint16_t type;
};
// Leaves *type as it was when hz is not in the table, so the caller's preset value acts as the
// default.
template <size_t N>
bool type_of(const FreqType (&table)[N], int hz, uint16_t* type) {
  for (const FreqType& f : table)
    if (f.hz == hz) {
      *type = f.type;
      return true;
    }
  return false;
}

bool fits_u16(int v) { return v >= 0 && v <= 65535; }

// "<w>x<h><mark>_<hz>Hz" (mark 0: none) at s, the whole rest of the name.
bool scan_size(const char* s, char mark, int* w, int* h, int* hz) {
  // %n is reached only after the literal "Hz" has matched. Without it n stays 0, s[n] is then the
  // first character of the text, and the name is refused; trailing text after "Hz" is refused by
  // the same test.
  int n = 0;
  char m = 0;
  int got = mark ? sscanf(s, "%dx%d%c_%dHz%n", w, h, &m, hz, &n) : sscanf(s, "%dx%d_%dHz%n", w, h, hz, &n);
  if (got != (mark ? 4 : 3) || (mark && m != mark) || s[n] != 0) return false;
  return fits_u16(*w) && fits_u16(*h);
}

// Custom timing: the first two words of customstd.cfg, else 1024 x 768.
void custom_size(uint16_t* w, uint16_t* h) {
  *w = 1024;
  *h = 768;
  UniqueFd fd(open(qel_path("/mnt/apps/configFile/customstd.cfg").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    perror("<w>master: open customstd.cfg failed");
    return;
  }
  uint8_t rec[36];
  // A file shorter than the whole 36-byte record counts as unreadable, and the default size stays.
  if (read(fd.get(), rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) {
    printf("<w>master: read customstd.cfg error\n");
    return;
  }
  int32_t cw, ch;
  memcpy(&cw, rec, 4);
  memcpy(&ch, rec + 4, 4);
  // Both words must fit or neither is used, so the size is never a mix of file and default.
  if (fits_u16(cw) && fits_u16(ch)) {
    *w = static_cast<uint16_t>(cw);
    *h = static_cast<uint16_t>(ch);
  }
}
}  // namespace

// The interface is set from the prefix before any parsing, so a name that fails to parse still
// changes it, while type, width and height keep the caller's values. A rate without a table entry
// keeps the old type but still takes the new size.
void gresolution_to_valum(struct peripheral* p, const char* name) {
  if (!p || !name) return;
  size_t len = strlen(name);
  p->interface = 128;
  if (strncmp(name, "HDMI", 4) == 0) p->interface = 256;
  if (strncmp(name, "SDIA", 4) == 0) p->interface = 512;
  int w = 0, h = 0, hz = 0;
  uint16_t type = p->type;
  if (strncmp(name, "VGA_", 4) == 0) {
    static const FreqType vga[] = {{60, 3}, {55, 13}, {70, 14}, {72, 15}, {75, 16}, {85, 17}};
    if (!scan_size(name + 4, 0, &w, &h, &hz)) return;
    type_of(vga, hz, &type);
  } else if (strncmp(name, "HDMI_", 5) == 0 || strncmp(name, "HDVI_", 5) == 0 || strncmp(name, "SDIV_", 5) == 0 ||
             strncmp(name, "SDIA_", 5) == 0) {
    bool sdi = name[0] == 'S';
    // The sixth character from the end marks the form; a name too short
    // for it has no form.
    char form = len >= 11 ? name[len - 6] : 0;
    static const FreqType hi[] = {{50, 23}, {60, 25}}, hp[] = {{50, 24}, {60, 12}},
                          hn[] = {{60, 12}, {55, 18}, {70, 19}, {72, 20}, {75, 21}, {85, 22}};
    static const FreqType si[] = {{50, 32}, {60, 31}}, sp[] = {{24, 30}, {25, 29}, {30, 28}, {50, 27}, {60, 26}},
                          sn[] = {{60, 26}, {50, 27}, {30, 28}, {25, 29}, {24, 30}};
    const char* s = name + 5;
    if (form == 'i') {
      if (!scan_size(s, 'i', &w, &h, &hz)) return;
      sdi ? type_of(si, hz, &type) : type_of(hi, hz, &type);
    } else if (form == 'p') {
      if (!scan_size(s, 'p', &w, &h, &hz)) return;
      sdi ? type_of(sp, hz, &type) : type_of(hp, hz, &type);
    } else {
      if (!scan_size(s, 0, &w, &h, &hz)) return;
      sdi ? type_of(sn, hz, &type) : type_of(hn, hz, &type);
    }
  } else {
    if (len < 4) return;
    int lines = 0, more = 0, n = 0;
    char iorp = 0;
    // Reads the form where "I", the rate and the scan letter come right after three prefix
    // characters. With "I50i_1080_50Hz" from the fourth character on, hz is 50 and iorp is 'i',
    // which gives type 23 and 1920 x 1080. The final rate must be present but its value is not
    // used.
    if (sscanf(name + 3, "I%d%c_%d_%dHz%n", &hz, &iorp, &lines, &more, &n) != 4 || name[3 + n] != 0) return;
    printf("hz = %d,iorp = %c\n", hz, iorp);
    if (hz == 50 && iorp == 'i') type = 23;
    else if (hz == 50 && iorp == 'p') type = 24;
    else if (hz == 60 && iorp == 'i') type = 25;
    if (lines == 480 || lines == 576) w = 720, h = lines;
    else if (lines == 720) w = 1280, h = 720;
    else if (lines == 1080) w = 1920, h = 1080;
    else {
      // An unlisted line count still passes on the type, but the caller's width and height stay.
      p->type = type;
      return;
    }
  }
  p->type = type;
  p->width = static_cast<uint16_t>(w);
  p->height = static_cast<uint16_t>(h);
}

uint16_t app_version_major(int boardtype) { return boardtype == BOARD_VGA ? 6 : 3; }
uint16_t app_version_minor(void) { return 2; }

int getqelstatus(struct net_cfg_rec* cfg, struct qelstatus* st) {
  // The record is built here and copied at the end, so st is not touched while the values are
  // being gathered.
  struct qelstatus s;
  qelstatus_init(&s);
  // The network settings too are read under the settings lock.
  ScopedLock settings(&g_settings_lock);
  s.bdinfo.IPAddr = cfg->ipaddr;
  s.bdinfo.IPMask = cfg->netmask;
  s.bdinfo.GateIP = cfg->gateway;
  memcpy(s.bdinfo.mac, cfg->mac, 6);
  memcpy(s.bdinfo.name, cfg->name, sizeof s.bdinfo.name);
  // The board type the processes use, from the one reader of the version
  // files, with the kernel and application base versions beside it.
  board_version v;
  read_board_version(&v);
  s.bdinfo.boardtype = get_boardtype();
  s.bdinfo.kernel_major = v.kernel_major;
  s.bdinfo.kernel_minor = v.kernel_minor;
  s.bdinfo.appbase_major = v.appbase_major;
  s.bdinfo.appbase_minor = v.appbase_minor;
  s.bdinfo.app_major = app_version_major(s.bdinfo.boardtype);
  s.bdinfo.app_minor = app_version_minor();

  s.bdinfo.serialnum = g_boardSN;
  s.videosetting.cbr = static_cast<uint8_t>(g_cbr);
  s.videosetting.framerate = static_cast<uint8_t>(g_framerate);
  s.videosetting.kbps = g_kbps;
  s.videosetting.iinterval = g_iinterval;
  s.videosetting.videowidth = g_videowidth;
  s.videosetting.videoheight = g_videoheight;
  s.videosetting.video = g_video;
  s.audiosetting.fixed = AUDIOSETTING_FIXED;
  s.audiosetting.kbps = static_cast<uint16_t>(g_audio_kbps);
  s.audiosetting.samplerate = g_audio_hz;
  s.audiosetting.mode = g_audio;

  struct peripheral& p = s.peripheral;
  p.interface = 128;
  printf("%s: g_resolution = %s\n", __func__, g_resolution);
  const NamedInput* named = nullptr;
  // Whole names are compared, so "WXGAI" cannot match "WXGAII"; the order of the table does not
  // matter.
  for (const NamedInput& n : kNamedInputs)
    if (strcmp(g_resolution, n.name) == 0) {
      named = &n;
      break;
    }
  if (named) {
    p.type = named->type;
    p.width = named->width;
    p.height = named->height;
    if (strcmp(named->name, "HDMI_AUTO") == 0) p.interface = 256;
  } else if (strcmp(g_resolution, "VGA_CUSTOM") == 0 || strcmp(g_resolution, "HDMI_CUSTOM") == 0 ||
             strcmp(g_resolution, "HDVI_CUSTOM") == 0) {
    printf("%s: custom mode[%s]\n", __func__, g_resolution);
    custom_size(&p.width, &p.height);
    // The first letter is enough here, because only the three custom names reach this line:
    // VGA_CUSTOM gives 33, the other two 34.
    p.type = g_resolution[0] == 'V' ? 33 : 34;
    printf("%s: custom mode[%dX%d]\n", __func__, p.width, p.height);
    printf("%s: custom mode peripheral_type = %d\n", __func__, p.type);
  } else {
    gresolution_to_valum(&p, g_resolution);
  }
  peripheral_type = p.type;
  p.samplerate = g_audio_hz;

  in_addr dst{};
  // A g_ip that is not a dotted IPv4 address is reported as all ones. A valid one stays in network
  // byte order, as inet_pton stores it.
  s.networking.ipaddr = inet_pton(AF_INET, g_ip, &dst) == 1 ? dst.s_addr : 0xFFFFFFFFu;
  s.networking.port = g_port;
  s.networking.sendtype = g_netsendtype;
  s.videoquality.lum = g_lum;

  // Copies the bytes from bdinfo up to, but not including, reserved as one block. A new sub-record
  // must therefore be placed between these two members, or it would not reach the caller.
  memcpy(&st->bdinfo, &s.bdinfo, offsetof(struct qelstatus, reserved) - offsetof(struct qelstatus, bdinfo));
  st->size = sizeof(struct qelstatus);
  return 0;
}
