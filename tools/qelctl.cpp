// A control client for the supervisor's control port (TCP 4010): sends one
// request per run, built from the command line, and prints the reply.
//   qelctl [-h HOST] [-p PORT] [-n LEN] COMMAND [KEY=VALUE...]
// Set requests take their fields as KEY=VALUE (numbers decimal or 0x hex;
// a key not given takes the value shown by "qelctl help"); get requests
// print the reply's fields as "key=value" lines; "raw CODE [HEX]" sends any
// code with a body given in hex and prints the reply in hex. -n cuts or
// zero-pads the whole message (header included) to LEN bytes. The client
// waits until the supervisor has closed the connection, so the request has
// been handled when it returns. Exit status 0, 1 when the service cannot be
// reached or an expected reply is missing, 2 on a usage error.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/status_records.h"
#include "master/dialog_settings.h"
#include "master/settings.h"
#include "msg_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::map<std::string, std::string>;

// One command: its request code, the keys it takes with their defaults,
// how the body is built, and how the reply is printed (null: none expected).
struct Command {
  const char* name;
  uint8_t code;
  // Besides filling the help text, this string decides which keys main accepts: a KEY=VALUE
  // argument is refused unless "KEY=" occurs in it. A key that a body builder reads must therefore
  // be listed here too.
  const char* keys;  // "key=default ..." for the help text
  Bytes (*body)(const Args& a);
  // Receives the reply without its header; a nonzero result becomes exit status 1. With a null
  // pointer main returns 0 without looking at the reply.
  int (*print)(const Bytes& body);
  const char* help;
};

// A missing key returns def, while a value that is present but unreadable ends the program with
// status 2, so the builders need no error path. Base 0 lets strtol take the notation from the
// prefix: "0x10" is 16, and a leading zero means octal, so "010" is 8.
long num(const Args& a, const char* key, long def) {
  auto it = a.find(key);
  if (it == a.end()) return def;
  char* end = nullptr;
  errno = 0;
  long v = strtol(it->second.c_str(), &end, 0);
  // The three tests catch a value outside the range of long, one with no digits (such as "kbps=")
  // and one with text after the number. errno has to be cleared before the call because strtol
  // leaves it alone on success.
  if (errno || end == it->second.c_str() || *end) {
    fprintf(stderr, "qelctl: %s=%s is not a number\n", key, it->second.c_str());
    exit(2);
  }
  return v;
}

std::string text(const Args& a, const char* key, const char* def) {
  auto it = a.find(key);
  return it == a.end() ? def : it->second;
}

uint32_t addr(const Args& a, const char* key, const char* def) {
  std::string s = text(a, key, def);
  in_addr v{};
  if (inet_pton(AF_INET, s.c_str(), &v) != 1) {
    fprintf(stderr, "qelctl: %s=%s is not an IPv4 address\n", key, s.c_str());
    exit(2);
  }
  return v.s_addr;
}

// The body is the record's memory image, padding and host byte order included. T has to be a plain
// record without pointers or containers, and the builders zero it first so that fields they do not
// set go out as 0.
template <typename T>
Bytes bytes_of(const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}

// snprintf cuts an overlong text to size - 1 characters and terminates it. Bytes after the
// terminator keep their old value, which is 0 here because the callers pass zeroed records.
void copy_text(char* dst, size_t size, const std::string& s) { snprintf(dst, size, "%s", s.c_str()); }

Bytes none(const Args&) { return {}; }

Bytes video_body(const Args& a) {
  videosetting v{};
  v.size = sizeof v;
  v.cbr = static_cast<uint8_t>(num(a, "cbr", 1));
  v.framerate = static_cast<uint8_t>(num(a, "fps", 25));
  v.kbps = static_cast<uint16_t>(num(a, "kbps", 2000));
  v.iinterval = static_cast<int32_t>(num(a, "idr", 80));
  v.videowidth = static_cast<int32_t>(num(a, "width", 0));
  v.videoheight = static_cast<int32_t>(num(a, "height", 0));
  v.video = static_cast<int32_t>(num(a, "video", 1));
  return bytes_of(v);
}

Bytes dynamic_body(const Args& a) {
  DynamicParam d = dynamicparam_make(static_cast<int32_t>(num(a, "kbps", 0)), static_cast<int32_t>(num(a, "fps", 0)),
                                     static_cast<int32_t>(num(a, "idr", 0)));
  // The size field can be set apart from the real length: size=20 changes only this number, and
  // sizeof d bytes are still sent. The -n option is what changes the length of the message.
  d.size = static_cast<int32_t>(num(a, "size", 36));
  return bytes_of(d);
}

Bytes audio_body(const Args& a) {
  audiosetting s{};
  s.size = sizeof s;
  // A constant field that no key can change.
  s.fixed = AUDIOSETTING_FIXED;
  s.kbps = static_cast<uint16_t>(num(a, "kbps", 128));
  s.samplerate = static_cast<int32_t>(num(a, "hz", 44100));
  s.mode = static_cast<int32_t>(num(a, "mode", 1));
  return bytes_of(s);
}

Bytes advconfig_body(const Args& a) {
  advconfig c{};
  // As in dynamic_body, this is only the size the record states; the bytes sent remain sizeof c.
  c.size = static_cast<int32_t>(num(a, "size", 76));
  c.ethernetEnable = static_cast<uint32_t>(num(a, "ethernet", 0));
  c.bluescreenMode = static_cast<uint32_t>(num(a, "bluescreen", 1));
  return bytes_of(c);
}

Bytes bdinfo_body(const Args& a) {
  bdinfo b{};
  b.size = sizeof b;
  b.IPAddr = addr(a, "ip", "0.0.0.0");
  b.IPMask = addr(a, "mask", "0.0.0.0");
  b.GateIP = addr(a, "gw", "0.0.0.0");
  std::string mac = text(a, "mac", "02:00:00:00:00:01");
  // Each %hhx writes straight into one byte of the array, and the count of conversions shows
  // whether all six were there: "02:00:01" gives 3 and is refused.
  if (sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &b.mac[0], &b.mac[1], &b.mac[2], &b.mac[3], &b.mac[4],
             &b.mac[5]) != 6) {
    fprintf(stderr, "qelctl: mac=%s is not a MAC address\n", mac.c_str());
    exit(2);
  }
  copy_text(b.name, sizeof b.name, text(a, "name", "QELVANTA ENC"));
  return bytes_of(b);
}

Bytes network_body(const Args& a) {
  networking n{};
  n.size = sizeof n;
  n.ipaddr = addr(a, "ip", "0.0.0.0");
  n.port = static_cast<uint16_t>(num(a, "port", 0));
  n.sendtype = static_cast<uint16_t>(num(a, "type", 1));
  Bytes out = bytes_of(n);
  // The second record is added only when at least one of its keys is given, so a plain "network
  // ip=... port=..." sends the networking record alone. Once added it is complete: with just url
  // given, account and password go out empty and the type as 0.
  if (a.count("url") || a.count("account") || a.count("password") || a.count("exttype")) {
    netext e{};
    e.size = sizeof e;
    e.type = static_cast<int32_t>(num(a, "exttype", 0));
    copy_text(e.url, sizeof e.url, text(a, "url", ""));
    copy_text(e.account, sizeof e.account, text(a, "account", ""));
    copy_text(e.password, sizeof e.password, text(a, "password", ""));
    Bytes more = bytes_of(e);
    // The extra record follows the first directly, with its own size field at its start.
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

Bytes peripheral_body(const Args& a) {
  peripheral p{};
  p.size = sizeof p;
  p.type = static_cast<uint16_t>(num(a, "type", 3));
  p.width = static_cast<uint16_t>(num(a, "width", 0));
  p.height = static_cast<uint16_t>(num(a, "height", 0));
  p.interface = static_cast<uint16_t>(num(a, "interface", 128));
  return bytes_of(p);
}

Bytes quality_body(const Args& a) {
  videoquality q{};
  q.size = sizeof q;
  q.lum = static_cast<uint16_t>(num(a, "lum", 20));
  return bytes_of(q);
}

// An 8-byte body with the volume at offset 6.
Bytes volume_body(const Args& a) {
  Bytes b(8, 0);
  // The record's length goes into the first byte; the bytes up to offset 6 stay 0.
  b[0] = 8;
  uint16_t v = static_cast<uint16_t>(num(a, "volume", 80));
  // The two bytes at 6 and 7 end the 8-byte body. They are in host order, so on a little-endian
  // machine a volume of 80 is stored as 50 00.
  memcpy(&b[6], &v, 2);
  return b;
}

// A 16-byte body with the I-frame value at offset 4.
Bytes userparams_body(const Args& a) {
  Bytes b(16, 0);
  b[0] = 16;
  int32_t v = static_cast<int32_t>(num(a, "iframe", 0));
  // Fills bytes 4 to 7 in host byte order; the eight bytes after them stay 0.
  memcpy(&b[4], &v, 4);
  return b;
}

int print_advconfig(const Bytes& body) {
  advconfig c;
  // A body shorter than the record is an error, since the copy would read past its end. A longer
  // one is accepted and the surplus ignored.
  if (body.size() < sizeof c) return 1;
  memcpy(&c, body.data(), sizeof c);
  printf("size=%d\nethernet=%u\nbluescreen=%u\n", c.size, c.ethernetEnable, c.bluescreenMode);
  return 0;
}

int print_netext(const Bytes& body) {
  netext e;
  if (body.size() < sizeof e) return 1;
  memcpy(&e, body.data(), sizeof e);
  // The precision limits each text to its array, so a field that arrives filled to the last byte
  // without a terminator is not read beyond its end.
  printf("size=%d\nexttype=%d\nurl=%.*s\naccount=%.*s\n", e.size, e.type, static_cast<int>(sizeof e.url), e.url,
         static_cast<int>(sizeof e.account), e.account);
  return 0;
}

// main finds a row by exact name and usage prints the rows in this order. Only the two get
// commands have a print function. Brackets and quotes in the key strings are for the reader of the
// help and do not hinder the key search, so "[url=" still admits url.
const Command kCommands[] = {
    {"video-enable", QEL_RQ_CH0_VIDEOENABLE, "", none, nullptr, "video encoding on (saved with the next change)"},
    {"video-disable", QEL_RQ_CH0_VIDEODISABLE, "", none, nullptr, "video encoding off (likewise)"},
    {"video", QEL_RQ_CH0_VIDEOSETTING, "kbps=2000 fps=25 idr=80 width=0 height=0 cbr=1 video=1", video_body, nullptr,
     "video encoding; live unless the size, cbr or video changes"},
    {"dynamic", QEL_RQ_SETDYNAMICPARAM, "kbps=0 fps=0 idr=0 size=36", dynamic_body, nullptr,
     "live video parameters, not saved (0 leaves one as it is)"},
    {"audio-enable", QEL_RQ_CH0_AUDIOENABLE, "", none, nullptr, "audio on (saved with the next change)"},
    {"audio-disable", QEL_RQ_CH0_AUDIODISABLE, "", none, nullptr, "audio off (likewise)"},
    {"audio", QEL_RQ_CH0_AUDIOSETTING, "kbps=128 hz=44100 mode=1", audio_body, nullptr,
     "audio encoding (mode 0 off, 1 AAC, 2 G.711); restarts the encoder"},
    {"advconfig", QEL_RQ_SETADVCONFIG, "ethernet=0 bluescreen=1 size=76", advconfig_body, nullptr,
     "advanced settings; restarts the encoder"},
    {"get-advconfig", QEL_RQ_GETADVCONFIG, "", none, print_advconfig, "prints the advanced settings"},
    {"bdinfo", QEL_RQ_SETBDINFO, "ip=0.0.0.0 mask=0.0.0.0 gw=0.0.0.0 mac=02:00:00:00:00:01 name=\"QELVANTA ENC\"",
     bdinfo_body, nullptr, "board network settings (all three 0: DHCP); restarts the encoder"},
    {"network", QEL_RQ_SETNETWORK, "ip=0.0.0.0 port=0 type=1 [url= account= password= exttype=0]", network_body,
     nullptr, "stream destination and send type (1 udp 3 tcp 4 c1 5 rtsp 6 rtmp 7 http 8 onvif 9 vsip)"},
    {"peripheral", QEL_RQ_SETPERIPHERAL, "type=3 width=0 height=0 interface=128", peripheral_body, nullptr,
     "video input type (and its EDID image); restarts the encoder"},
    {"lum", QEL_RQ_SETVIDEOQUALITY, "lum=20", quality_body, nullptr, "luminance; restarts the encoder"},
    {"volume", QEL_RQ_SETAUDIOVOLUME, "volume=80", volume_body, nullptr, "input volume (saved with the next change)"},
    {"userparams", QEL_RQ_SETUSERPARAMS, "iframe=0", userparams_body, nullptr, "user parameters record"},
    {"get-netext", QEL_RQ_GETNETEXT, "", none, print_netext, "prints the extra stream settings (no password)"},
};

// Returns 2 so that callers can write "return usage()"; the help command therefore also exits with
// 2.
int usage() {
  fprintf(stderr, "usage: qelctl [-h HOST] [-p PORT] [-n LEN] COMMAND [KEY=VALUE...]\n");
  // The empty string padded to 14 columns indents the second line, which puts the keys below the
  // help text.
  for (const Command& c : kCommands) fprintf(stderr, "  %-14s %s\n  %-14s   %s\n", c.name, c.help, "", c.keys);
  fprintf(stderr, "  %-14s %s\n", "raw CODE [HEX]", "any request code with a body in hex; prints the reply in hex");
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

}  // namespace

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  const char* port = "4010";
  long cut = -1;
  int i = 1;
  // Options come in pairs and must precede the command, as the loop stops at the first argument
  // without a leading dash. An option left without its value also ends the loop; it is then taken
  // for a command name, matches none and leads to the usage text.
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-h") == 0) host = argv[i + 1];
    else if (strcmp(argv[i], "-p") == 0) port = argv[i + 1];
    else if (strcmp(argv[i], "-n") == 0) cut = strtol(argv[i + 1], nullptr, 0);
    else return usage();
  }
  if (i >= argc || strcmp(argv[i], "help") == 0) return usage();
  std::string name = argv[i++];
  uint8_t code = 0;
  Bytes body;
  // Stays null for raw, so the raw branch after the transaction has to return before cmd is used.
  const Command* cmd = nullptr;
  if (name == "raw") {
    char* end = nullptr;
    if (i >= argc) return usage();
    long c = strtol(argv[i++], &end, 0);
    if (*end || c < 0 || c > 255) return usage();
    code = static_cast<uint8_t>(c);
    // The body is optional but must be a single argument, so hex with spaces needs quoting;
    // whatever is left over is refused by the next line.
    if (i < argc && !hex_bytes(argv[i++], &body)) return usage();
    if (i < argc) return usage();
  } else {
    for (const Command& c : kCommands)
      if (name == c.name) cmd = &c;
    if (!cmd) return usage();
    Args a;
    for (; i < argc; i++) {
      const char* eq = strchr(argv[i], '=');
      if (!eq) return usage();
      // Splits at the first '=', so the value may contain more of them: "url=a?b=c" gives the key
      // url and the value "a?b=c".
      std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
      // The builders look up only the keys they know and would pass over another one. This check
      // makes "video idx=5" an error instead of a request with the default idr=80.
      if (!strstr(cmd->keys, (key + "=").c_str())) {
        fprintf(stderr, "qelctl: %s takes no key %s\n", cmd->name, key.c_str());
        return 2;
      }
      // When a key is given twice, the last value counts.
      a[key] = eq + 1;
    }
    code = cmd->code;
    // A builder may end the program on a bad value; this happens before a connection is opened, so
    // nothing has been sent.
    body = cmd->body(a);
  }
  Bytes req = msg_request(code, body.data(), body.size());
  // Applied to the finished message, so the header is not adapted to the new length, and a LEN
  // below sizeof(msghead) cuts the header itself. A negative value leaves the message as built.
  if (cut >= 0) req.resize(static_cast<size_t>(cut), 0);
  Bytes reply;
  // An EDID write or a DHCP start keeps the connection's thread busy for
  // seconds before it closes.
  if (msg_transact("qelctl", host, port, req, &reply, 30) != 0) return 1;
  // A raw reply is printed whole, header included, and is not checked; an empty one prints nothing
  // and still counts as success.
  if (name == "raw") {
    if (!reply.empty()) {
      for (size_t k = 0; k < reply.size(); k++) printf("%02x", reply[k]);
      printf("\n");
    }
    return 0;
  }
  if (!cmd->print) return 0;
  // The length is tested first because the other tests read the first four bytes: "qel" and then
  // the code, which must be the reply code that belongs to the request.
  if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != qel_reply_code(code)) {
    fprintf(stderr, "qelctl: no reply\n");
    return 1;
  }
  // Strips the header, as the print functions expect the record at offset 0.
  return cmd->print(Bytes(reply.begin() + sizeof(msghead), reply.end())) == 0 ? 0 : 1;
}
