// A control client for the supervisor's control port (TCP 4010): sends one
// request per run, built from the command line, and prints the reply.
//   qelctl [-h HOST] [-p PORT] [-n LEN] COMMAND [KEY=VALUE...]
// Set requests take their fields as KEY=VALUE (numbers decimal or 0x hex).
// A set command first reads the board's current values with the matching
// get request (the status record holds most of them), changes the keys
// given, refuses a value the request cannot carry, and afterwards reads the
// values back and prints them as one line "COMMAND KEY=VALUE..." (the form
// the command takes); a value the board replaced is named on stderr, and
// one it kept while another was asked ends the run with status 1.
// "get-settings" prints every setting the board reports as such lines.
// Get requests print the reply's fields as "key=value" lines; "raw CODE
// [HEX]" sends any code with a body given in hex and prints the reply in
// hex. -n cuts or zero-pads the whole message (header included) to LEN
// bytes and sends it without checking what the board made of it. The
// client waits until the supervisor has closed the connection, so the
// request has been handled when it returns. Exit status 0; 1 when the
// service cannot be reached, an expected reply is missing or the board kept
// its value; 2 on a usage error or a value refused here.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/osd_config.h"
#include "common/serial_records.h"
#include "common/slave_info.h"
#include "common/status_records.h"
#include "common/url_mask.h"
#include "master/dialog_maint.h"
#include "master/dialog_settings.h"
#include "master/event_log.h"
#include "master/settings.h"
#include "msg_client.h"
#include "cli_args.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::map<std::string, std::string>;

const char* ctl_host = "127.0.0.1";
const char* ctl_port = "4010";

// ---- the connection ----

// One request on its own connection; the reply as the service sent it.
bool transact(uint8_t code, const Bytes& body, Bytes* reply, long cut = -1) {
  Bytes req = msg_request(code, body.data(), body.size());
  if (cut >= 0) req.resize(static_cast<size_t>(cut), 0);
  // An EDID write or a DHCP start keeps the connection's thread busy for
  // seconds before it closes.
  return msg_transact("qelctl", ctl_host, ctl_port, req, reply, 30) == 0;
}

// The body of the reply to a get request, or false with a line on stderr.
bool get_body(uint8_t code, Bytes* out) {
  Bytes reply;
  if (!transact(code, {}, &reply)) return false;
  if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != qel_reply_code(code)) {
    fprintf(stderr, "qelctl: no reply to request 0x%02x\n", code);
    return false;
  }
  out->assign(reply.begin() + sizeof(msghead), reply.end());
  return true;
}

// ---- set requests: their fields ----

enum Kind {
  NUM,   // a little-endian integer of `width` bytes
  ADDR,  // an IPv4 address (network byte order)
  MAC,   // six bytes, written aa:bb:cc:dd:ee:ff
  TEXT,  // a NUL-terminated text in a field of `width` bytes
  UCS2,  // the overlay text: `width` UCS-2 units, its length word 128 bytes after it
  DATA,  // user data: `width` bytes, the length word 4 bytes before it
};

struct Field {
  const char* key;
  Kind kind;
  size_t off;  // in the body
  int width;
  long long lo = 0, hi = 0;  // NUM: the values the field carries, as written on the command line
  int bias = 0;              // NUM: the command line's value minus the stored one
  bool readback = true;      // false: the board does not report it back
  bool secret = false;       // never printed
};

constexpr long long I32_MIN = INT32_MIN, I32_MAX = INT32_MAX, U32_MAX = UINT32_MAX;

Field num(const char* key, size_t off, int width, long long lo, long long hi) {
  Field f{key, NUM, off, width};
  f.lo = lo;
  f.hi = hi;
  return f;
}
Field flag(const char* key, size_t off) { return num(key, off, 4, 0, 1); }
Field no_readback(Field f) {
  f.readback = false;
  return f;
}

struct Command;
// Fills body with the board's current values; false when they cannot be read.
using CurrentFn = bool (*)(const Command& c, Bytes* body);

// One command: its request code, how its body starts (from the board's
// current values, or from fixed values when the protocol has no get), its
// fields, and how a reply is printed (null: none expected).
struct Command {
  const char* name;
  uint8_t code;
  CurrentFn current;  // null: no fields
  std::vector<Field> fields;
  int (*print)(const Bytes& body);
  const char* help;
  uint8_t get = 0;         // the get request the current values come from
  size_t get_off = 0;      // where the body starts in that reply's body
  size_t size = 0;         // the body's size
  bool compare = true;     // false: the values are not read back afterwards
  bool need_keys = false;  // the board does not report the values: every key must be given
  bool in_settings = false;  // printed by get-settings
};

// The status record's sub-record, or another get reply's body from its start.
bool current_of_get(const Command& c, Bytes* body) {
  Bytes r;
  if (!get_body(c.get, &r)) return false;
  if (r.size() < c.get_off + c.size) {
    fprintf(stderr, "qelctl: the reply to request 0x%02x is too short\n", c.get);
    return false;
  }
  body->assign(r.begin() + static_cast<long>(c.get_off), r.begin() + static_cast<long>(c.get_off + c.size));
  return true;
}

// Fixed start values for the requests that have no get.
bool current_dynamic(const Command&, Bytes* body) {
  DynamicParam d = dynamicparam_make(0, 0, 0);  // 0 leaves a value as it is
  const auto* p = reinterpret_cast<const uint8_t*>(&d);
  body->assign(p, p + sizeof d);
  return true;
}

bool current_sized(const Command& c, Bytes* body) {
  body->assign(c.size, 0);
  (*body)[0] = static_cast<uint8_t>(c.size);
  return true;
}

// The destination from the status record, then the extra stream settings.
bool current_network(const Command& c, Bytes* body) {
  Bytes ext;
  if (!current_of_get(c, body) || !get_body(QEL_RQ_GETNETEXT, &ext)) return false;
  if (ext.size() < sizeof(netext)) {
    fprintf(stderr, "qelctl: the extra stream settings reply is too short\n");
    return false;
  }
  body->insert(body->end(), ext.begin(), ext.begin() + sizeof(netext));
  return true;
}

// The recording settings: the reply carries the enable further back.
bool current_saveset(const Command&, Bytes* body) {
  Bytes r;
  if (!get_body(QEL_RQ_GETSAVESET, &r)) return false;
  if (r.size() < sizeof(saveinfo)) {
    fprintf(stderr, "qelctl: the recording settings reply is too short\n");
    return false;
  }
  body->assign(r.begin(), r.begin() + 16);
  body->insert(body->end(), r.begin() + offsetof(saveinfo, save_enable), r.begin() + sizeof(saveinfo));
  return true;
}

// The capture window; no register write unless one is named.
bool current_videodim(const Command& c, Bytes* body) {
  if (!current_of_get(c, body)) return false;
  int32_t none = -1, size = sizeof(videodim);
  memcpy(body->data(), &size, 4);
  memcpy(body->data() + offsetof(videodim, reg_addr), &none, 4);
  memcpy(body->data() + offsetof(videodim, reg_value), &none, 4);
  return true;
}

bool current_time(const Command& c, Bytes* body) {
  if (!current_of_get(c, body)) return false;
  memset(body->data() + offsetof(boardtime, reserved), 0, 4);
  return true;
}

constexpr size_t NETEXT_OFF = sizeof(networking);
constexpr size_t OSD_TEXT = offsetof(OSD_Config, region) + offsetof(OSD_Region, text);
constexpr size_t OSD_CLOCK = offsetof(OSD_Config, region) + sizeof(OSD_Region);

const Command kSet[] = {
    {"video", QEL_RQ_CH0_VIDEOSETTING, current_of_get,
     {num("kbps", offsetof(videosetting, kbps), 2, 0, 32767), num("fps", offsetof(videosetting, framerate), 1, 0, 255),
      num("idr", offsetof(videosetting, iinterval), 4, 0, 65535),
      num("width", offsetof(videosetting, videowidth), 4, 0, I32_MAX),
      num("height", offsetof(videosetting, videoheight), 4, 0, I32_MAX), num("cbr", offsetof(videosetting, cbr), 1, 0, 1),
      flag("video", offsetof(videosetting, video))},
     nullptr, "video encoding; live unless the size, cbr or video changes", QEL_RQ_GETSTATUS,
     offsetof(qelstatus, videosetting), sizeof(videosetting), true, false, true},
    {"dynamic", QEL_RQ_SETDYNAMICPARAM, current_dynamic,
     {num("kbps", offsetof(DynamicParam, videobitrate), 4, I32_MIN, I32_MAX),
      num("fps", offsetof(DynamicParam, videofps), 4, I32_MIN, I32_MAX),
      num("idr", offsetof(DynamicParam, videoidrinterval), 4, I32_MIN, I32_MAX),
      num("size", offsetof(DynamicParam, size), 4, I32_MIN, I32_MAX)},
     nullptr, "live video parameters, not saved (0 leaves one as it is)", 0, 0, sizeof(DynamicParam), false},
    {"audio", QEL_RQ_CH0_AUDIOSETTING, current_of_get,
     {num("kbps", offsetof(audiosetting, kbps), 2, 0, 65535), num("hz", offsetof(audiosetting, samplerate), 4, 0, I32_MAX),
      num("mode", offsetof(audiosetting, mode), 4, 0, 2)},
     nullptr, "audio encoding (mode 0 off, 1 AAC, 2 G.711); restarts the encoder", QEL_RQ_GETSTATUS,
     offsetof(qelstatus, audiosetting), sizeof(audiosetting), true, false, true},
    {"advconfig", QEL_RQ_SETADVCONFIG, current_of_get,
     {num("ethernet", offsetof(advconfig, ethernetEnable), 4, 0, U32_MAX),
      num("bluescreen", offsetof(advconfig, bluescreenMode), 4, 0, U32_MAX),
      no_readback(num("size", offsetof(advconfig, size), 4, I32_MIN, I32_MAX))},
     nullptr, "advanced settings; restarts the encoder", QEL_RQ_GETADVCONFIG, 0, sizeof(advconfig), true, false, true},
    {"bdinfo", QEL_RQ_SETBDINFO, current_of_get,
     {{"ip", ADDR, offsetof(bdinfo, IPAddr), 4}, {"mask", ADDR, offsetof(bdinfo, IPMask), 4},
      {"gw", ADDR, offsetof(bdinfo, GateIP), 4}, {"mac", MAC, offsetof(bdinfo, mac), 6},
      {"name", TEXT, offsetof(bdinfo, name), 32}},
     nullptr, "board network settings (ip, mask and gw all 0.0.0.0: DHCP); restarts the encoder", QEL_RQ_GETSTATUS,
     offsetof(qelstatus, bdinfo), sizeof(bdinfo), true, false, true},
    {"network", QEL_RQ_SETNETWORK, current_network,
     {{"ip", ADDR, offsetof(networking, ipaddr), 4}, num("port", offsetof(networking, port), 2, 0, 65535),
      num("type", offsetof(networking, sendtype), 2, 0, 65535),
      {"url", TEXT, NETEXT_OFF + offsetof(netext, url), sizeof(netext::url)},
      {"account", TEXT, NETEXT_OFF + offsetof(netext, account), sizeof(netext::account)},
      {"password", TEXT, NETEXT_OFF + offsetof(netext, password), sizeof(netext::password), 0, 0, 0, false, true},
      num("exttype", NETEXT_OFF + offsetof(netext, type), 4, I32_MIN, I32_MAX)},
     nullptr,
     "stream destination and send type (1 udp 3 tcp 4 c1 5 rtsp 6 rtmp 7 http 8 onvif 9 vsip); url, account,\n"
     "                   password and exttype go with it when one of them is given",
     QEL_RQ_GETSTATUS, offsetof(qelstatus, networking), sizeof(networking), true, false, true},
    {"peripheral", QEL_RQ_SETPERIPHERAL, current_of_get,
     {num("type", offsetof(peripheral, type), 2, 0, 65535), num("width", offsetof(peripheral, width), 2, -32768, 32767),
      num("height", offsetof(peripheral, height), 2, -32768, 32767),
      num("interface", offsetof(peripheral, interface), 2, 0, 65535)},
     nullptr, "video input type (and its EDID image); restarts the encoder", QEL_RQ_GETSTATUS,
     offsetof(qelstatus, peripheral), sizeof(peripheral), true, false, true},
    {"lum", QEL_RQ_SETVIDEOQUALITY, current_of_get, {num("lum", offsetof(videoquality, lum), 2, 0, 65535)}, nullptr,
     "luminance; restarts the encoder", QEL_RQ_GETSTATUS, offsetof(qelstatus, videoquality), sizeof(videoquality),
     true, false, true},
    {"volume", QEL_RQ_SETAUDIOVOLUME, current_sized, {num("volume", 6, 2, 0, 65535)}, nullptr,
     "input volume (saved with the next change); the board does not report it", 0, 0, 8, false, true},
    {"userparams", QEL_RQ_SETUSERPARAMS, current_sized, {num("iframe", 4, 4, I32_MIN, I32_MAX)}, nullptr,
     "user parameters record", 0, 0, 16, false, true},
    {"time", QEL_RQ_SETBOARDTIME, current_time,
     {[] { Field f = num("year", offsetof(boardtime, year), 4, 1900, 9999); f.bias = 1900; return f; }(),
      [] { Field f = num("month", offsetof(boardtime, month), 4, 1, 12); f.bias = 1; return f; }(),
      num("day", offsetof(boardtime, mday), 4, 1, 31), num("hour", offsetof(boardtime, hour), 4, 0, 23),
      num("min", offsetof(boardtime, minute), 4, 0, 59), num("sec", offsetof(boardtime, second), 4, 0, 59),
      num("dst", offsetof(boardtime, isdst), 4, -1, 1)},
     nullptr, "sets the board's clock and RTC (local time; a key not given keeps the board's)", QEL_RQ_GETBOARDTIME,
     0, sizeof(boardtime), false},
    {"osd", QEL_RQ_SETOSD, current_of_get,
     {{"text", UCS2, OSD_TEXT, OSD_TEXT_MAX}, flag("text_on", offsetof(OSD_Config, region) + offsetof(OSD_Region, enable)),
      flag("clock_on", OSD_CLOCK + offsetof(OSD_Region, enable))},
     nullptr, "overlay text and clock; shown at once", QEL_RQ_GETOSD, 0, sizeof(OSD_Config), true, false, true},
    {"saveset", QEL_RQ_SETSAVESET, current_saveset,
     {num("max_file", offsetof(saveset, max_file_size), 4, 0, U32_MAX),
      num("res_dev", offsetof(saveset, res_dev_size), 4, 0, U32_MAX),
      num("max_data", offsetof(saveset, max_data_size), 4, 0, U32_MAX),
      num("frames", offsetof(saveset, frames_per_save), 4, 0, U32_MAX), flag("enable", offsetof(saveset, save_enable))},
     nullptr, "recording settings (max_file=0 keeps the stored size)", QEL_RQ_GETSAVESET, 0, sizeof(saveset), true,
     false, true},
    {"serial", QEL_RQ_SETSERIAL, current_of_get,
     {num("protocol", offsetof(scfg, protocol), 4, I32_MIN, I32_MAX),
      num("baud", offsetof(scfg, const_baudrate), 4, 0, U32_MAX)},
     nullptr, "serial pass-through settings (baud=0: each message brings its rate)", QEL_RQ_GETSERIAL, 0, sizeof(scfg),
     true, false, true},
    {"videodim", QEL_RQ_SETVIDEODIM, current_videodim,
     {no_readback(num("width", offsetof(videodim, width), 2, -32768, 32767)),
      no_readback(num("height", offsetof(videodim, height), 2, -32768, 32767)),
      num("x", offsetof(videodim, x), 2, -32768, 32767), num("y", offsetof(videodim, y), 2, -32768, 32767),
      no_readback(num("reg", offsetof(videodim, reg_addr), 4, I32_MIN, U32_MAX)),
      no_readback(num("value", offsetof(videodim, reg_value), 4, I32_MIN, U32_MAX))},
     nullptr, "capture window (width and height are needed to move it; and one video front-end register)",
     QEL_RQ_GETVIDEODIM, 0, sizeof(videodim), true, false, true},
    {"userdata", QEL_RQ_SETUSERDATA, current_of_get,
     {{"text", DATA, offsetof(userdata, data), USERDATA_MAX}, num("len", offsetof(userdata, len), 4, 0, USERDATA_MAX)},
     nullptr, "stores up to 72 bytes of user data (the board hands back 64)", QEL_RQ_GETUSERDATA, 0, sizeof(userdata)},
};

// ---- field values: in and out ----

long long get_num(const Bytes& b, const Field& f) {
  uint64_t u = 0;
  for (int i = 0; i < f.width; i++) u |= static_cast<uint64_t>(b[f.off + i]) << (8 * i);
  long long v = static_cast<long long>(u);
  // Fields that carry negative values are read as signed.
  if (f.lo < 0 && f.width < 8 && (u >> (8 * f.width - 1)) & 1) v -= 1LL << (8 * f.width);
  return v + f.bias;
}

void put_num(Bytes* b, const Field& f, long long v) {
  uint64_t u = static_cast<uint64_t>(v - f.bias);
  for (int i = 0; i < f.width; i++) (*b)[f.off + i] = static_cast<uint8_t>(u >> (8 * i));
}

// The overlay's UCS-2 units as UTF-8.
std::string utf8_of(const uint16_t* units, int n) {
  std::string t;
  for (int k = 0; k < n && units[k]; k++) {
    unsigned u = units[k];
    if (u < 0x80) {
      t += static_cast<char>(u);
    } else if (u < 0x800) {
      t += static_cast<char>(0xC0 | (u >> 6));
      t += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      t += static_cast<char>(0xE0 | (u >> 12));
      t += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      t += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return t;
}

// UTF-8 to UCS-2 units; false for a malformed text or a character beyond them.
bool ucs2_of(const std::string& s, std::vector<uint16_t>* out) {
  for (size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i++]);
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
    if (more < 0) return false;
    unsigned cp = more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
    for (int k = 0; k < more; k++, i++) {
      if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    out->push_back(static_cast<uint16_t>(cp));
  }
  return true;
}

// The value of a field as the command line writes it.
std::string value_of(const Bytes& b, const Field& f) {
  char t[64];
  switch (f.kind) {
    case NUM:
      snprintf(t, sizeof t, "%lld", get_num(b, f));
      return t;
    case ADDR: {
      uint32_t a;
      memcpy(&a, &b[f.off], 4);
      return cli_ip_text(a);
    }
    case MAC:
      snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", b[f.off], b[f.off + 1], b[f.off + 2], b[f.off + 3],
               b[f.off + 4], b[f.off + 5]);
      return t;
    case TEXT:
      return std::string(reinterpret_cast<const char*>(&b[f.off]),
                         strnlen(reinterpret_cast<const char*>(&b[f.off]), static_cast<size_t>(f.width)));
    case UCS2: {
      std::vector<uint16_t> u(static_cast<size_t>(f.width));
      memcpy(u.data(), &b[f.off], u.size() * 2);
      return utf8_of(u.data(), f.width);
    }
    case DATA: {
      int32_t len;
      memcpy(&len, &b[f.off - 4], 4);
      if (len < 0) len = 0;
      if (len > f.width) len = f.width;
      return std::string(reinterpret_cast<const char*>(&b[f.off]), static_cast<size_t>(len));
    }
  }
  return "";
}

// Sets a field from its command-line text; false with a line on stderr when
// the field cannot carry it.
bool set_value(const char* cmd, Bytes* b, const Field& f, const std::string& v) {
  switch (f.kind) {
    case NUM: {
      char* end = nullptr;
      errno = 0;
      long long x = strtoll(v.c_str(), &end, 0);
      if (errno || end == v.c_str() || *end) {
        fprintf(stderr, "qelctl: %s: %s=%s is not a number\n", cmd, f.key, v.c_str());
        return false;
      }
      if (x < f.lo || x > f.hi) {
        fprintf(stderr, "qelctl: %s: %s=%s is out of range: the request carries %lld..%lld\n", cmd, f.key, v.c_str(),
                f.lo, f.hi);
        return false;
      }
      put_num(b, f, x);
      return true;
    }
    case ADDR: {
      in_addr a{};
      if (inet_pton(AF_INET, v.c_str(), &a) != 1) {
        fprintf(stderr, "qelctl: %s: %s=%s is not an IPv4 address\n", cmd, f.key, v.c_str());
        return false;
      }
      memcpy(&(*b)[f.off], &a.s_addr, 4);
      return true;
    }
    case MAC: {
      uint8_t m[6];
      char extra;
      if (sscanf(v.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &extra) != 6) {
        fprintf(stderr, "qelctl: %s: %s=%s is not a MAC address (aa:bb:cc:dd:ee:ff)\n", cmd, f.key, v.c_str());
        return false;
      }
      memcpy(&(*b)[f.off], m, 6);
      return true;
    }
    case TEXT:
      if (v.size() >= static_cast<size_t>(f.width) || v.find('\0') != std::string::npos) {
        fprintf(stderr, "qelctl: %s: %s takes at most %d characters\n", cmd, f.key, f.width - 1);
        return false;
      }
      memset(&(*b)[f.off], 0, static_cast<size_t>(f.width));
      memcpy(&(*b)[f.off], v.data(), v.size());
      return true;
    case UCS2: {
      std::vector<uint16_t> u;
      if (!ucs2_of(v, &u) || u.size() > static_cast<size_t>(f.width)) {
        fprintf(stderr, "qelctl: %s: %s takes at most %d characters of UTF-8 text (none beyond U+FFFF)\n", cmd, f.key,
                f.width);
        return false;
      }
      memset(&(*b)[f.off], 0, static_cast<size_t>(f.width) * 2);
      memcpy(&(*b)[f.off], u.data(), u.size() * 2);
      int32_t n = static_cast<int32_t>(u.size());
      memcpy(&(*b)[f.off + 2 * f.width], &n, 4);  // the region's text length
      return true;
    }
    case DATA: {
      if (v.size() > static_cast<size_t>(f.width)) {
        fprintf(stderr, "qelctl: %s: %s takes at most %d bytes\n", cmd, f.key, f.width);
        return false;
      }
      memset(&(*b)[f.off], 0, static_cast<size_t>(f.width));
      memcpy(&(*b)[f.off], v.data(), v.size());
      int32_t n = static_cast<int32_t>(v.size());
      memcpy(&(*b)[f.off - 4], &n, 4);
      return true;
    }
  }
  return false;
}

// A value as one shell word.
std::string shell_word(const std::string& v) {
  bool plain = true;
  for (unsigned char c : v)
    if (!(isalnum(c) || strchr("_./:@%+,=-", c))) plain = false;
  if (plain) return v;
  std::string q = "'";
  for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// "COMMAND KEY=VALUE..." of the fields that the board reports (all of them
// when it reports none); the stream key of a URL is shown as ****.
std::string settings_line(const Command& c, const Bytes& b) {
  std::string line = c.name;
  for (const Field& f : c.fields) {
    if (f.secret || (c.compare && !f.readback)) continue;
    std::string v = value_of(b, f);
    if (strcmp(f.key, "url") == 0) v = qel_mask_url(v.c_str());
    line += std::string(" ") + f.key + "=" + shell_word(v);
  }
  return line;
}

const Field* field_of(const Command& c, const std::string& key) {
  for (const Field& f : c.fields)
    if (key == f.key) return &f;
  return nullptr;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks what one field alone cannot: a day that the month has.
bool check_body(const Command& c, const Bytes& b) {
  if (c.code != QEL_RQ_SETBOARDTIME) return true;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  long long y = get_num(b, *field_of(c, "year")), m = get_num(b, *field_of(c, "month")),
            d = get_num(b, *field_of(c, "day"));
  int last = days[m - 1] + (m == 2 && is_leap(static_cast<int>(y)));
  if (d > last) {
    fprintf(stderr, "qelctl: time: %lld-%02lld has %d days, not %lld\n", y, m, last, d);
    return false;
  }
  return true;
}

bool netext_given(const Args& a) {
  return a.count("url") || a.count("account") || a.count("password") || a.count("exttype");
}

// The body to send for the keys given. Returns 0, 1 (board unreachable) or 2
// (refused here).
int build_body(const Command& c, const Args& a, Bytes* before, Bytes* body) {
  for (const Field& f : c.fields)
    if (c.need_keys && !a.count(f.key)) {
      fprintf(stderr, "qelctl: %s needs %s=VALUE: the board does not report its current value\n", c.name, f.key);
      return 2;
    }
  if (!c.current(c, before)) {
    fprintf(stderr, "qelctl: %s: cannot read the board's current values\n", c.name);
    return 1;
  }
  *body = *before;
  // The text first, so that a len given beside it wins.
  for (int pass = 0; pass < 2; pass++)
    for (const Field& f : c.fields) {
      auto it = a.find(f.key);
      if (it == a.end() || (pass == 0) != (f.kind == DATA)) continue;
      if (!set_value(c.name, body, f, it->second)) return 2;
    }
  if (!check_body(c, *body)) return 2;
  if (c.code == QEL_RQ_SETNETWORK && !netext_given(a)) body->resize(sizeof(networking));
  return 0;
}

// Reads the values back and prints them; names what the board replaced and
// what it kept. Returns the exit status.
int report(const Command& c, const Args& a, const Bytes& before, const Bytes& sent) {
  if (!c.compare) {
    printf("%s\n", settings_line(c, sent).c_str());
    return 0;
  }
  Bytes after;
  if (!c.current(c, &after)) {
    fprintf(stderr, "qelctl: %s: sent, but the values cannot be read back\n", c.name);
    return 1;
  }
  printf("%s\n", settings_line(c, after).c_str());
  int status = 0;
  // In DHCP mode the board keeps its stored addresses and makes up a MAC
  // address of its own.
  bool dhcp = c.code == QEL_RQ_SETBDINFO && value_of(sent, *field_of(c, "ip")) == "0.0.0.0" &&
              value_of(sent, *field_of(c, "mask")) == "0.0.0.0" && value_of(sent, *field_of(c, "gw")) == "0.0.0.0";
  for (const Field& f : c.fields) {
    if (!a.count(f.key) || !f.readback || f.secret) continue;
    if (dhcp && f.kind != TEXT) continue;
    std::string want = value_of(sent, f), now = value_of(after, f), old = value_of(before, f);
    if (want == now) continue;
    bool url = strcmp(f.key, "url") == 0;
    std::string w = url ? qel_mask_url(want.c_str()) : want, n = url ? qel_mask_url(now.c_str()) : now;
    if (now == old) {
      if (w == n) fprintf(stderr, "qelctl: %s: the board kept its %s %s\n", c.name, f.key, n.c_str());
      else fprintf(stderr, "qelctl: %s: the board kept %s=%s (asked %s)\n", c.name, f.key, n.c_str(), w.c_str());
      status = 1;
    } else {
      fprintf(stderr, "qelctl: %s: the board took %s=%s for %s\n", c.name, f.key, n.c_str(), w.c_str());
    }
  }
  if (dhcp) fprintf(stderr, "qelctl: bdinfo: DHCP asked: the addresses come from the DHCP server\n");
  // The board takes the extra stream settings with the send types above 2.
  if (c.code == QEL_RQ_SETNETWORK && sent.size() > NETEXT_OFF && get_num(sent, *field_of(c, "type")) > 2 &&
      !a.count("password"))
    fprintf(stderr, "qelctl: network: no password= given: the stream password is now empty (the board does not hand "
                    "it out, so it cannot be kept)\n");
  return status;
}

// ---- get requests ----

template <typename T>
bool record_of(const Bytes& body, T* out) {
  if (body.size() < sizeof *out) return false;
  memcpy(out, body.data(), sizeof *out);
  return true;
}

int print_advconfig(const Bytes& body) {
  advconfig c;
  if (!record_of(body, &c)) return 1;
  printf("size=%d\nethernet=%u\nbluescreen=%u\n", c.size, c.ethernetEnable, c.bluescreenMode);
  return 0;
}

int print_netext(const Bytes& body) {
  netext e;
  if (!record_of(body, &e)) return 1;
  printf("size=%d\nexttype=%d\nurl=%.*s\naccount=%.*s\n", e.size, e.type, static_cast<int>(sizeof e.url), e.url,
         static_cast<int>(sizeof e.account), e.account);
  return 0;
}

void print_time(const char* prefix, const boardtime& t) {
  printf("%syear=%d\n%smonth=%d\n%sday=%d\n%shour=%d\n%smin=%d\n%ssec=%d\n", prefix, t.year + 1900, prefix,
         t.month + 1, prefix, t.mday, prefix, t.hour, prefix, t.minute, prefix, t.second);
}

int print_boardtime(const Bytes& body) {
  boardtime t;
  if (!record_of(body, &t)) return 1;
  print_time("", t);
  printf("yday=%d\nwday=%d\ndst=%d\n", t.yday, t.wday, t.isdst);
  return 0;
}

int print_osd(const Bytes& body) {
  OSD_Config c;
  if (!record_of(body, &c)) return 1;
  for (int i = 0; i < OSD_REGION_COUNT; i++) {
    const OSD_Region& r = c.region[i];
    printf("%s_on=%d\n%s=%s\n", i == OSD_REGION_TEXT ? "text" : "clock", r.enable,
           i == OSD_REGION_TEXT ? "text" : "clock_text", utf8_of(r.text, OSD_TEXT_MAX).c_str());
  }
  return 0;
}

int print_saveinfo(const Bytes& body) {
  saveinfo s;
  if (!record_of(body, &s)) return 1;
  printf("max_file=%u\nres_dev=%u\nmax_data=%u\nframes=%u\ntotal_mb=%u\nused_mb=%u\nfree_mb=%u\ndata_mb=%u\nfiles=%u\n"
         "enable=%d\n",
         s.max_file_size, s.res_dev_size, s.max_data_size, s.frames_per_save, s.total_dev_size, s.usage_dev_size,
         s.free_dev_size, s.data_dev_size, s.file_count, s.save_enable);
  return 0;
}

int print_serial(const Bytes& body) {
  scfg c;
  if (!record_of(body, &c)) return 1;
  printf("protocol=%d\nbaud=%u\n", c.protocol, c.const_baudrate);
  return 0;
}

int print_recordtime(const Bytes& body) {
  std::unique_ptr<recordtime> r(new recordtime());
  if (!record_of(body, r.get())) return 1;
  printf("count=%d\n", r->count);
  for (int i = 0; i < r->count && i < RECORDTIME_MAX; i++) {
    print_time("start.", r->start[i]);
    print_time("end.", r->end[i]);
  }
  return 0;
}

int print_ifstatus(const Bytes& body) {
  ifstatus s;
  if (!record_of(body, &s)) return 1;
  printf("usb=%u\nethernet=%u\ninputmode=%u\nvga_in=%u\nvga_out=%u\ndvi_in=%u\ndvi_out=%u\n", s.usb, s.ethernet,
         s.inputmode, s.vga_in, s.vga_out, s.dvi_in, s.dvi_out);
  return 0;
}

int print_poweron(const Bytes& body) {
  poweronhead h;
  if (!record_of(body, &h) || h.count < 0 || body.size() < sizeof h + 8u * static_cast<size_t>(h.count)) return 1;
  printf("poweron=%d\ncount=%d\n", h.poweron, h.count);
  for (int i = 0; i < h.count; i++) {
    poweronentry e;
    memcpy(&e, body.data() + sizeof h + 8u * static_cast<size_t>(i), sizeof e);
    printf("boot=%d time=%d\n", e.index, e.time);
  }
  return 0;
}

int print_events(const Bytes& body) {
  eventhead h;
  if (!record_of(body, &h) || h.count < 0 || body.size() < sizeof h + 12u * static_cast<size_t>(h.count)) return 1;
  printf("count=%d\n", h.count);
  for (int i = 0; i < h.count; i++) {
    event_entry e;
    memcpy(&e, body.data() + sizeof h + 12u * static_cast<size_t>(i), sizeof e);
    printf("index=%u type=%u time=%d\n", e.index, e.type, e.time);
  }
  return 0;
}

int print_devstatus(const Bytes& body) {
  devstatus d;
  if (!record_of(body, &d)) return 1;
  printf("poweron=%d\nkbps=%d\nfps=%d\nidr=%d\naudio_kbps=%d\naudio_hz=%d\ncpu_load=%u\nmem_total=%u\nmem_used=%u\n"
         "mem_load=%u\n",
         d.poweron, d.kbps, d.framerate, d.iinterval, d.audio_kbps, d.audio_hz, d.cpu_load, d.mem_total, d.mem_used,
         d.mem_load);
  return 0;
}

int print_slavestatus(const Bytes& body) {
  slavestatus s;
  if (!record_of(body, &s)) return 1;
  printf("url=%.*s\n", static_cast<int>(strnlen(s.fullurl.url, sizeof s.fullurl.url)), s.fullurl.url);
  return 0;
}

int print_uptime(const Bytes& body) {
  std::unique_ptr<uptimeinfo> u(new uptimeinfo());
  if (!record_of(body, u.get())) return 1;
  print_time("", u->uptime);
  return 0;
}

int print_status(const Bytes& body) {
  qelstatus st;
  if (!record_of(body, &st)) return 1;
  printf("boardtype=%u\nserial=%u\nip=%s\nname=%.*s\nsendtype=%u\ndest=%s\nport=%u\nvideo_kbps=%u\nvideo_fps=%u\n"
         "width=%d\nheight=%d\ninput_type=%u\n",
         st.bdinfo.boardtype, st.bdinfo.serialnum, cli_ip_text(st.bdinfo.IPAddr).c_str(),
         static_cast<int>(strnlen(st.bdinfo.name, sizeof st.bdinfo.name)), st.bdinfo.name, st.networking.sendtype,
         cli_ip_text(st.networking.ipaddr).c_str(), st.networking.port, st.videosetting.kbps, st.videosetting.framerate,
         st.videosetting.videowidth, st.videosetting.videoheight, st.peripheral.type);
  return 0;
}

int print_videodim(const Bytes& body) {
  videodim v;
  if (!record_of(body, &v)) return 1;
  printf("width=%d\nheight=%d\nx=%d\ny=%d\n", v.width, v.height, v.x, v.y);
  return 0;
}

int print_userdata(const Bytes& body) {
  userdata u;
  if (!record_of(body, &u) || u.len < 0 || u.len > USERDATA_MAX) return 1;
  printf("len=%d\nhex=", u.len);
  for (int i = 0; i < u.len; i++) printf("%02x", u.data[i]);
  printf("\n");
  return 0;
}

// Requests without fields: the gets, and the ones that carry no body.
const Command kPlain[] = {
    {"video-enable", QEL_RQ_CH0_VIDEOENABLE, nullptr, {}, nullptr, "video encoding on (saved with the next change)"},
    {"video-disable", QEL_RQ_CH0_VIDEODISABLE, nullptr, {}, nullptr, "video encoding off (likewise)"},
    {"audio-enable", QEL_RQ_CH0_AUDIOENABLE, nullptr, {}, nullptr, "audio on (saved with the next change)"},
    {"audio-disable", QEL_RQ_CH0_AUDIODISABLE, nullptr, {}, nullptr, "audio off (likewise)"},
    {"get-advconfig", QEL_RQ_GETADVCONFIG, nullptr, {}, print_advconfig, "prints the advanced settings"},
    {"get-netext", QEL_RQ_GETNETEXT, nullptr, {}, print_netext, "prints the extra stream settings (no password)"},
    {"get-time", QEL_RQ_GETBOARDTIME, nullptr, {}, print_boardtime, "prints the board's local time"},
    {"get-osd", QEL_RQ_GETOSD, nullptr, {}, print_osd, "prints the overlay settings"},
    {"get-saveset", QEL_RQ_GETSAVESET, nullptr, {}, print_saveinfo, "prints the recording settings and medium"},
    {"get-serial", QEL_RQ_GETSERIAL, nullptr, {}, print_serial, "prints the serial settings"},
    {"get-recordtime", QEL_RQ_GETRECORDTIME, nullptr, {}, print_recordtime, "prints the recorded time spans"},
    {"get-ifstatus", QEL_RQ_GETIFSTATUS, nullptr, {}, print_ifstatus, "prints the interface status"},
    {"get-poweron", QEL_RQ_GETPOWERONTIME, nullptr, {}, print_poweron, "prints the power-on count and boot times"},
    {"get-events", QEL_RQ_GETEVENTS, nullptr, {}, print_events, "prints the event list"},
    {"get-devstatus", QEL_RQ_GETDEVSTATUS, nullptr, {}, print_devstatus, "prints the device status"},
    {"get-slavestatus", QEL_RQ_GETSLAVESTATUS, nullptr, {}, print_slavestatus, "prints the encoder's stream URL"},
    {"get-uptime", QEL_RQ_GETUPTIME, nullptr, {}, print_uptime, "prints the time since the board started"},
    {"get-status", QEL_RQ_GETSTATUS, nullptr, {}, print_status, "prints the main fields of the status record"},
    {"get-videodim", QEL_RQ_GETVIDEODIM, nullptr, {}, print_videodim, "prints the capture window"},
    {"get-userdata", QEL_RQ_GETUSERDATA, nullptr, {}, print_userdata, "prints the user data in hex"},
    {"reboot", QEL_RQ_RESTARTCMD, nullptr, {}, nullptr, "reboots the board"},
    {"factory-reset", QEL_RQ_SETDEFAULT, nullptr, {}, nullptr, "removes every setting and reboots"},
};

// "key=lo..hi" and the like, for the help text.
std::string key_help(const Field& f) {
  char t[96];
  switch (f.kind) {
    case NUM:
      if (f.lo == 0 && f.hi == 1) snprintf(t, sizeof t, "%s=0|1", f.key);
      else if (f.hi - f.lo >= U32_MAX) snprintf(t, sizeof t, "%s=N", f.key);
      else snprintf(t, sizeof t, "%s=%lld..%lld", f.key, f.lo, f.hi);
      return t;
    case ADDR: return std::string(f.key) + "=A.B.C.D";
    case MAC: return std::string(f.key) + "=aa:bb:cc:dd:ee:ff";
    case TEXT: snprintf(t, sizeof t, "%s=TEXT(%d)", f.key, f.width - 1); return t;
    case UCS2:
    case DATA: snprintf(t, sizeof t, "%s=TEXT(%d)", f.key, f.width); return t;
  }
  return "";
}

void usage(FILE* out) {
  fprintf(out,
          "usage: qelctl [-h HOST] [-p PORT] [-n LEN] COMMAND [KEY=VALUE...]\n"
          "A set command starts from the board's current values and changes the keys given; it prints\n"
          "the values the board then has as \"COMMAND KEY=VALUE...\".\n");
  for (const Command& c : kSet) {
    std::string keys;
    for (const Field& f : c.fields) keys += (keys.empty() ? "" : " ") + key_help(f);
    fprintf(out, "  %-15s  %s\n  %-15s    %s\n", c.name, c.help, "", keys.c_str());
  }
  for (const Command& c : kPlain) fprintf(out, "  %-15s  %s\n", c.name, c.help);
  fprintf(out, "  %-15s  %s\n", "get-settings", "prints every setting the board reports, one set command a line");
  fprintf(out, "  %-15s  %s\n", "raw CODE [HEX]", "any request code with a body in hex; prints the reply in hex");
  fprintf(out, "  %-15s  %s\n", "cmd TEXT", "a text command (setconfigfile:filename=F;filecontent=C, lockedid:, ...)");
  fprintf(out, "  %-15s  %s\n", "query TEXT", "a text query (getunique:SN=;ID=;, getedidlock, ...); prints the answer");
}

int usage_error(const char* fmt, const char* what) {
  fprintf(stderr, "qelctl: ");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\n");
  return 2;
}

// Spaces and colons may separate the digits, so "01:02 ff" gives the bytes 01 02 ff. An odd number
// of digits is refused, and an empty string succeeds with an empty body.
bool hex_bytes(const char* s, Bytes* out) {
  std::string h;
  for (; *s; s++)
    if (*s != ' ' && *s != ':') h += *s;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string two = h.substr(i, 2);
    long v = strtol(two.c_str(), &end, 16);
    // strtol stops at the first character that is not a hex digit, so "0g" leaves end on the g.
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int get_settings() {
  // One status record serves every command that takes its values from it.
  Bytes status;
  if (!get_body(QEL_RQ_GETSTATUS, &status)) return 1;
  for (const Command& c : kSet) {
    if (!c.in_settings) continue;
    Bytes b;
    if (c.current == current_of_get && c.get == QEL_RQ_GETSTATUS) {
      if (status.size() < c.get_off + c.size) return 1;
      b.assign(status.begin() + static_cast<long>(c.get_off), status.begin() + static_cast<long>(c.get_off + c.size));
    } else if (!c.current(c, &b)) {
      return 1;
    }
    printf("%s\n", settings_line(c, b).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long cut = -1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char* opt = argv[i];
    if (strcmp(opt, "-h") && strcmp(opt, "-p") && strcmp(opt, "-n")) return usage_error("unknown option %s", opt);
    if (i + 1 >= argc) return usage_error("%s needs a value", opt);
    const char* v = argv[i + 1];
    long n;
    if (strcmp(opt, "-h") == 0) {
      ctl_host = v;
    } else if (strcmp(opt, "-p") == 0) {
      if (!cli_number(v, 1, 65535, &n)) return usage_error("-p %s is not a port number (1..65535)", v);
      ctl_port = v;
    } else {
      if (!cli_number(v, 0, 65536, &n)) return usage_error("-n %s is not a message length", v);
      cut = n;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  std::string name = argv[i++];
  if (name == "help") {
    usage(stdout);
    return 0;
  }
  if (name == "get-settings") return i == argc ? get_settings() : usage_error("%s takes no keys", name.c_str());
  Bytes reply;
  if (name == "cmd" || name == "query") {
    if (i + 1 != argc) return usage_error("%s takes one TEXT", name.c_str());
    uint8_t code = name == "cmd" ? QEL_RQ_TEXTCMD : QEL_RQ_TEXTQUERY;
    if (!transact(code, Bytes(argv[i], argv[i] + strlen(argv[i])), &reply, cut)) return 1;
    if (name == "cmd") return 0;
    // The answer text up to its NUL; none on a board without the identity
    // EEPROM.
    if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != QEL_RS_TEXTQUERY) {
      fprintf(stderr, "qelctl: no reply (the board answers queries only with its identity EEPROM)\n");
      return 1;
    }
    size_t n = reply.size() - sizeof(msghead);
    if (n && reply.back() == 0) n--;
    fwrite(reply.data() + sizeof(msghead), 1, n, stdout);
    printf("\n");
    return 0;
  }
  if (name == "raw") {
    long c;
    Bytes body;
    if (i >= argc || !cli_number(argv[i++], 0, 255, &c)) return usage_error("%s takes a CODE of 0..255", "raw");
    if (i < argc && !hex_bytes(argv[i++], &body)) return usage_error("%s: the body is not hex", "raw");
    if (i < argc) return usage_error("%s takes CODE and HEX only", "raw");
    if (!transact(static_cast<uint8_t>(c), body, &reply, cut)) return 1;
    if (!reply.empty()) {
      for (uint8_t b : reply) printf("%02x", b);
      printf("\n");
    }
    return 0;
  }
  for (const Command& c : kPlain) {
    if (name != c.name) continue;
    if (i != argc) return usage_error("%s takes no keys", c.name);
    if (!transact(c.code, {}, &reply, cut)) return 1;
    if (!c.print) return 0;
    if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != qel_reply_code(c.code)) {
      fprintf(stderr, "qelctl: no reply\n");
      return 1;
    }
    return c.print(Bytes(reply.begin() + sizeof(msghead), reply.end())) == 0 ? 0 : 1;
  }
  const Command* cmd = nullptr;
  for (const Command& c : kSet)
    if (name == c.name) cmd = &c;
  if (!cmd) return usage_error("no command %s (qelctl help lists them)", name.c_str());
  Args a;
  for (; i < argc; i++) {
    const char* eq = strchr(argv[i], '=');
    if (!eq) {
      fprintf(stderr, "qelctl: %s: %s is not KEY=VALUE\n", cmd->name, argv[i]);
      return 2;
    }
    std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
    if (!field_of(*cmd, key)) {
      fprintf(stderr, "qelctl: %s takes no key %s (qelctl help lists its keys)\n", cmd->name, key.c_str());
      return 2;
    }
    a[key] = eq + 1;
  }
  Bytes before, body;
  if (int r = build_body(*cmd, a, &before, &body)) return r;
  if (!transact(cmd->code, body, &reply, cut)) return 1;
  // A cut message is a test of the board's length checks: nothing to compare.
  if (cut >= 0) return 0;
  return report(*cmd, a, before, body);
}
