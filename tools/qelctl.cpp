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
#include "master/dialog_maint.h"
#include "master/dialog_settings.h"
#include "master/event_log.h"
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
  const char* keys;  // "key=default ..." for the help text
  Bytes (*body)(const Args& a);
  int (*print)(const Bytes& body);
  const char* help;
};

long num(const Args& a, const char* key, long def) {
  auto it = a.find(key);
  if (it == a.end()) return def;
  char* end = nullptr;
  errno = 0;
  long v = strtol(it->second.c_str(), &end, 0);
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

template <typename T>
Bytes bytes_of(const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}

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
  d.size = static_cast<int32_t>(num(a, "size", 36));
  return bytes_of(d);
}

Bytes audio_body(const Args& a) {
  audiosetting s{};
  s.size = sizeof s;
  s.fixed = AUDIOSETTING_FIXED;
  s.kbps = static_cast<uint16_t>(num(a, "kbps", 128));
  s.samplerate = static_cast<int32_t>(num(a, "hz", 44100));
  s.mode = static_cast<int32_t>(num(a, "mode", 1));
  return bytes_of(s);
}

Bytes advconfig_body(const Args& a) {
  advconfig c{};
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
  if (a.count("url") || a.count("account") || a.count("password") || a.count("exttype")) {
    netext e{};
    e.size = sizeof e;
    e.type = static_cast<int32_t>(num(a, "exttype", 0));
    copy_text(e.url, sizeof e.url, text(a, "url", ""));
    copy_text(e.account, sizeof e.account, text(a, "account", ""));
    copy_text(e.password, sizeof e.password, text(a, "password", ""));
    Bytes more = bytes_of(e);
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
  b[0] = 8;
  uint16_t v = static_cast<uint16_t>(num(a, "volume", 80));
  memcpy(&b[6], &v, 2);
  return b;
}

// A 16-byte body with the I-frame value at offset 4.
Bytes userparams_body(const Args& a) {
  Bytes b(16, 0);
  b[0] = 16;
  int32_t v = static_cast<int32_t>(num(a, "iframe", 0));
  memcpy(&b[4], &v, 4);
  return b;
}

int print_advconfig(const Bytes& body) {
  advconfig c;
  if (body.size() < sizeof c) return 1;
  memcpy(&c, body.data(), sizeof c);
  printf("size=%d\nethernet=%u\nbluescreen=%u\n", c.size, c.ethernetEnable, c.bluescreenMode);
  return 0;
}

int print_netext(const Bytes& body) {
  netext e;
  if (body.size() < sizeof e) return 1;
  memcpy(&e, body.data(), sizeof e);
  printf("size=%d\nexttype=%d\nurl=%.*s\naccount=%.*s\n", e.size, e.type, static_cast<int>(sizeof e.url), e.url,
         static_cast<int>(sizeof e.account), e.account);
  return 0;
}


// ---- status, time, files and maintenance ----

template <typename T>
bool record_of(const Bytes& body, T* out) {
  if (body.size() < sizeof *out) return false;
  memcpy(out, body.data(), sizeof *out);
  return true;
}

Bytes time_body(const Args& a) {
  // Calendar year and month 1..12 on the command line; the record counts
  // years from 1900 and months from 0.
  boardtime t{};
  t.year = static_cast<int32_t>(num(a, "year", 2030) - 1900);
  t.month = static_cast<int32_t>(num(a, "month", 1) - 1);
  t.mday = static_cast<int32_t>(num(a, "day", 1));
  t.hour = static_cast<int32_t>(num(a, "hour", 0));
  t.minute = static_cast<int32_t>(num(a, "min", 0));
  t.second = static_cast<int32_t>(num(a, "sec", 0));
  t.isdst = static_cast<int32_t>(num(a, "dst", 0));
  return bytes_of(t);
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

// UTF-8 text to the UCS-2 units of an overlay region (at most 64).
void osd_region(OSD_Region* r, const std::string& s, int enable) {
  r->enable = enable;
  int n = 0;
  for (size_t i = 0; i < s.size() && n < OSD_TEXT_MAX;) {
    unsigned c = static_cast<unsigned char>(s[i]);
    int more = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    unsigned cp = more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
    i++;
    for (int k = 0; k < more && i < s.size(); k++, i++) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    r->text[n++] = static_cast<uint16_t>(cp);
  }
  r->text_len = n;
}

Bytes osd_body(const Args& a) {
  OSD_Config c{};
  osd_region(&c.region[OSD_REGION_TEXT], text(a, "text", ""), static_cast<int>(num(a, "text_on", 1)));
  osd_region(&c.region[OSD_REGION_CLOCK], "", static_cast<int>(num(a, "clock_on", 1)));
  return bytes_of(c);
}

int print_osd(const Bytes& body) {
  OSD_Config c;
  if (!record_of(body, &c)) return 1;
  for (int i = 0; i < OSD_REGION_COUNT; i++) {
    const OSD_Region& r = c.region[i];
    std::string t;
    for (int k = 0; k < OSD_TEXT_MAX && r.text[k]; k++) {
      unsigned u = r.text[k];
      if (u < 0x80) t += static_cast<char>(u);
      else if (u < 0x800) t += static_cast<char>(0xC0 | (u >> 6)), t += static_cast<char>(0x80 | (u & 0x3F));
      else
        t += static_cast<char>(0xE0 | (u >> 12)), t += static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
            t += static_cast<char>(0x80 | (u & 0x3F));
    }
    printf("%s_on=%d\n%s=%s\n", i == OSD_REGION_TEXT ? "text" : "clock", r.enable,
           i == OSD_REGION_TEXT ? "text" : "clock_text", t.c_str());
  }
  return 0;
}

Bytes saveset_body(const Args& a) {
  saveset s{};
  s.max_file_size = static_cast<uint32_t>(num(a, "max_file", 0));
  s.res_dev_size = static_cast<uint32_t>(num(a, "res_dev", 0));
  s.max_data_size = static_cast<uint32_t>(num(a, "max_data", 4294967295L));
  s.frames_per_save = static_cast<uint32_t>(num(a, "frames", 1));
  s.save_enable = static_cast<int32_t>(num(a, "enable", 1));
  return bytes_of(s);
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

Bytes serial_body(const Args& a) {
  scfg c{};
  c.protocol = static_cast<int32_t>(num(a, "protocol", 0));
  c.const_baudrate = static_cast<uint32_t>(num(a, "baud", 0));
  return bytes_of(c);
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
  uptimeinfo* u = new uptimeinfo();
  bool ok = record_of(body, u);
  if (ok) print_time("", u->uptime);
  delete u;
  return ok ? 0 : 1;
}

int print_status(const Bytes& body) {
  qelstatus st;
  if (!record_of(body, &st)) return 1;
  char ip[INET_ADDRSTRLEN] = "", dst[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &st.bdinfo.IPAddr, ip, sizeof ip);
  inet_ntop(AF_INET, &st.networking.ipaddr, dst, sizeof dst);
  printf("boardtype=%u\nserial=%u\nip=%s\nname=%.*s\nsendtype=%u\ndest=%s\nport=%u\nvideo_kbps=%u\nvideo_fps=%u\n"
         "width=%d\nheight=%d\ninput_type=%u\n",
         st.bdinfo.boardtype, st.bdinfo.serialnum, ip, static_cast<int>(strnlen(st.bdinfo.name, sizeof st.bdinfo.name)),
         st.bdinfo.name, st.networking.sendtype, dst, st.networking.port, st.videosetting.kbps,
         st.videosetting.framerate, st.videosetting.videowidth, st.videosetting.videoheight, st.peripheral.type);
  return 0;
}

Bytes videodim_body(const Args& a) {
  videodim v{};
  v.size = sizeof v;
  v.width = static_cast<int16_t>(num(a, "width", 0));
  v.height = static_cast<int16_t>(num(a, "height", 0));
  v.x = static_cast<int16_t>(num(a, "x", -1));
  v.y = static_cast<int16_t>(num(a, "y", -1));
  v.reg_addr = static_cast<int32_t>(num(a, "reg", -1));
  v.reg_value = static_cast<int32_t>(num(a, "value", -1));
  return bytes_of(v);
}

int print_videodim(const Bytes& body) {
  videodim v;
  if (!record_of(body, &v)) return 1;
  printf("width=%d\nheight=%d\nx=%d\ny=%d\n", v.width, v.height, v.x, v.y);
  return 0;
}

Bytes userdata_body(const Args& a) {
  userdata u{};
  u.size = sizeof u;
  std::string t = text(a, "text", "");
  u.len = static_cast<int32_t>(num(a, "len", static_cast<long>(t.size())));
  memcpy(u.data, t.data(), t.size() < sizeof u.data ? t.size() : sizeof u.data);
  return bytes_of(u);
}

int print_userdata(const Bytes& body) {
  userdata u;
  if (!record_of(body, &u) || u.len < 0 || u.len > USERDATA_MAX) return 1;
  printf("len=%d\nhex=", u.len);
  for (int i = 0; i < u.len; i++) printf("%02x", u.data[i]);
  printf("\n");
  return 0;
}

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
    {"time", QEL_RQ_SETBOARDTIME, "year=2030 month=1 day=1 hour=0 min=0 sec=0 dst=0", time_body, nullptr,
     "sets the board's clock and RTC (local time)"},
    {"get-time", QEL_RQ_GETBOARDTIME, "", none, print_boardtime, "prints the board's local time"},
    {"osd", QEL_RQ_SETOSD, "text= text_on=1 clock_on=1", osd_body, nullptr, "overlay text and clock; shown at once"},
    {"get-osd", QEL_RQ_GETOSD, "", none, print_osd, "prints the overlay settings"},
    {"saveset", QEL_RQ_SETSAVESET, "max_file=0 res_dev=0 max_data=4294967295 frames=1 enable=1", saveset_body, nullptr,
     "recording settings (max_file=0 keeps the stored size)"},
    {"get-saveset", QEL_RQ_GETSAVESET, "", none, print_saveinfo, "prints the recording settings and medium"},
    {"serial", QEL_RQ_SETSERIAL, "protocol=0 baud=0", serial_body, nullptr,
     "serial pass-through settings (baud=0: each message brings its rate)"},
    {"get-serial", QEL_RQ_GETSERIAL, "", none, print_serial, "prints the serial settings"},
    {"get-recordtime", QEL_RQ_GETRECORDTIME, "", none, print_recordtime, "prints the recorded time spans"},
    {"get-ifstatus", QEL_RQ_GETIFSTATUS, "", none, print_ifstatus, "prints the interface status"},
    {"get-poweron", QEL_RQ_GETPOWERONTIME, "", none, print_poweron, "prints the power-on count and boot times"},
    {"get-events", QEL_RQ_GETEVENTS, "", none, print_events, "prints the event list"},
    {"get-devstatus", QEL_RQ_GETDEVSTATUS, "", none, print_devstatus, "prints the device status"},
    {"get-slavestatus", QEL_RQ_GETSLAVESTATUS, "", none, print_slavestatus, "prints the encoder's stream URL"},
    {"get-uptime", QEL_RQ_GETUPTIME, "", none, print_uptime, "prints the time since the board started"},
    {"get-status", QEL_RQ_GETSTATUS, "", none, print_status, "prints the main fields of the status record"},
    {"reboot", QEL_RQ_RESTARTCMD, "", none, nullptr, "reboots the board"},
    {"factory-reset", QEL_RQ_SETDEFAULT, "", none, nullptr, "removes every setting and reboots"},
    {"get-videodim", QEL_RQ_GETVIDEODIM, "", none, print_videodim, "prints the capture window"},
    {"videodim", QEL_RQ_SETVIDEODIM, "width=0 height=0 x=-1 y=-1 reg=-1 value=-1", videodim_body, nullptr,
     "capture window (and one video front-end register)"},
    {"userdata", QEL_RQ_SETUSERDATA, "text= len=", userdata_body, nullptr, "stores up to 72 bytes of user data"},
    {"get-userdata", QEL_RQ_GETUSERDATA, "", none, print_userdata, "prints the user data in hex"},
};

int usage() {
  fprintf(stderr, "usage: qelctl [-h HOST] [-p PORT] [-n LEN] COMMAND [KEY=VALUE...]\n");
  for (const Command& c : kCommands) fprintf(stderr, "  %-14s %s\n  %-14s   %s\n", c.name, c.help, "", c.keys);
  fprintf(stderr, "  %-14s %s\n", "raw CODE [HEX]", "any request code with a body in hex; prints the reply in hex");
  fprintf(stderr, "  %-14s %s\n", "cmd TEXT", "a text command (setconfigfile:filename=F;filecontent=C, lockedid:, ...)");
  fprintf(stderr, "  %-14s %s\n", "query TEXT", "a text query (getunique:SN=;ID=;, getedidlock, ...); prints the answer");
  return 2;
}

bool hex_bytes(const char* s, Bytes* out) {
  std::string h;
  for (; *s; s++)
    if (*s != ' ' && *s != ':') h += *s;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string two = h.substr(i, 2);
    long v = strtol(two.c_str(), &end, 16);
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
  const Command* cmd = nullptr;
  if (name == "cmd" || name == "query") {
    if (i + 1 != argc) return usage();
    code = name == "cmd" ? QEL_RQ_TEXTCMD : QEL_RQ_TEXTQUERY;
    body.assign(argv[i], argv[i] + strlen(argv[i]));
    i++;
  } else if (name == "raw") {
    char* end = nullptr;
    if (i >= argc) return usage();
    long c = strtol(argv[i++], &end, 0);
    if (*end || c < 0 || c > 255) return usage();
    code = static_cast<uint8_t>(c);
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
      std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
      if (!strstr(cmd->keys, (key + "=").c_str())) {
        fprintf(stderr, "qelctl: %s takes no key %s\n", cmd->name, key.c_str());
        return 2;
      }
      a[key] = eq + 1;
    }
    code = cmd->code;
    body = cmd->body(a);
  }
  Bytes req = msg_request(code, body.data(), body.size());
  if (cut >= 0) req.resize(static_cast<size_t>(cut), 0);
  Bytes reply;
  // An EDID write or a DHCP start keeps the connection's thread busy for
  // seconds before it closes.
  if (msg_transact("qelctl", host, port, req, &reply, 30) != 0) return 1;
  if (name == "raw") {
    if (!reply.empty()) {
      for (size_t k = 0; k < reply.size(); k++) printf("%02x", reply[k]);
      printf("\n");
    }
    return 0;
  }
  if (name == "cmd") return 0;
  if (name == "query") {
    // The answer text up to its NUL; none on a board without the identity
    // EEPROM.
    if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != QEL_RS_TEXTQUERY) {
      fprintf(stderr, "qelctl: no reply\n");
      return 1;
    }
    size_t n = reply.size() - sizeof(msghead);
    if (n && reply.back() == 0) n--;
    fwrite(reply.data() + sizeof(msghead), 1, n, stdout);
    printf("\n");
    return 0;
  }
  if (!cmd->print) return 0;
  if (reply.size() < sizeof(msghead) || memcmp(reply.data(), "qel", 3) != 0 || reply[3] != qel_reply_code(code)) {
    fprintf(stderr, "qelctl: no reply\n");
    return 1;
  }
  return cmd->print(Bytes(reply.begin() + sizeof(msghead), reply.end())) == 0 ? 0 : 1;
}
