/*
 * Keeps the board's identity as one text record in an EEPROM: the tag, then SN, MAC and optionally
 * ID fields parted by "###". Writing goes from the request text through checks and the derived MAC
 * address to the record, and the process's own copies change only after the EEPROM write
 * succeeded. Reading fetches the bytes and passes them to unique_info_parse, which fills just the
 * outputs it finds valid fields for. The globals are guarded by g_settings_lock, the status copy
 * by the status mutex.
 */
#include "master/identity.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/unique_fd.h"
#include "master/settings.h"
#include "master/status.h"

int32_t g_boardSN = 0;
char g_boardID_str[64] = "";

namespace {
constexpr char kTag[] = "[unique]";
// Without the terminating zero; must be changed along with kTag.
constexpr size_t kTagLen = 8;

void mac_prefix(uint8_t out[2]) {
  out[0] = 0x02;
  out[1] = 0x51;
  const char* v = getenv("QEL_MAC_PREFIX");
  unsigned a, b;
  char tail;
  // The %c converts only when something follows the second byte, so a result of 2 means exactly
  // "xx:xx". "02:51:00" yields 3 and the defaults stay.
  if (v && sscanf(v, "%2x:%2x%c", &a, &b, &tail) == 2) {
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>(b);
  }
}

// A decimal number of 1 to 10 digits within int32; false otherwise.
bool parse_int(const std::string& s, int32_t* out) {
  // Eleven characters fit a long long, so the range test below sees the true value and can refuse
  // 2147483648.
  if (s.empty() || s.size() > 11) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  long long v = strtoll(s.c_str(), nullptr, 10);
  if (errno || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The value of key in text: up to the next ';' or the end. False when the
// key does not occur.
bool find_value(const char* text, const char* key, std::string* out) {
  // The first occurrence counts wherever it stands, even inside a longer word.
  const char* k = strstr(text, key);
  if (!k) return false;
  k += strlen(key);
  size_t n = strcspn(k, ";");
  out->assign(k, n);
  return true;
}

// IDs end at ';' and fields at '#', and the record is a line of text.
bool id_text_ok(const std::string& id) {
  // The limit leaves room for the terminator in g_boardID_str.
  if (id.empty() || id.size() > static_cast<size_t>(UNIQUE_ID_MAX)) return false;
  for (unsigned char c : id)
    if (c == '#' || c == ';' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool starts(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }
}  // namespace

const char* unique_eeprom_path(int boardtype) {
  if (boardtype == BOARD_DM8107 || boardtype == BOARD_DM8107_B)
    return "/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0054/eeprom";
  return "/sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom";
}

void unique_mac_from_sn(int32_t sn, uint8_t mac[6]) {
  mac_prefix(mac);
  // Unsigned, so the sum wraps instead of overflowing. Serial 100 gives 22361323, or 0x015534EB,
  // and the address ends in 01:55:34:EB.
  uint32_t v = static_cast<uint32_t>(sn) + UNIQUE_MAC_OFFSET;
  mac[2] = static_cast<uint8_t>(v >> 24);
  mac[3] = static_cast<uint8_t>(v >> 16);
  mac[4] = static_cast<uint8_t>(v >> 8);
  mac[5] = static_cast<uint8_t>(v);
}

void unique_record_build(int32_t sn, const uint8_t mac[6], const char* id, uint8_t out[UNIQUE_EEPROM_SIZE]) {
  char sn_temp[80], mac_str[80], id_part[80] = "";
  snprintf(sn_temp, sizeof sn_temp, "SN=%d%s", sn, "###");
  printf("\nsn_temp= %s!!!!!!!!!!!!!!!!!!!!!!!!!\n", sn_temp);
  snprintf(mac_str, sizeof mac_str, "MAC=%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx%s", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5], "###");
  printf("\nmac_str= %s!!!!!!!!!!!!!!!!!!!!!!!!!\n", mac_str);
  // The separator here follows the one that ends the MAC field; the parser skips the empty field
  // between them. The longest record is 119 bytes, so zero padding always follows and marks its
  // end.
  if (id) snprintf(id_part, sizeof id_part, "%sID=%.63s;", "###", id);
  memset(out, 0, UNIQUE_EEPROM_SIZE);
  std::string rec = std::string(kTag) + sn_temp + mac_str + id_part;
  memcpy(out, rec.data(), rec.size() < UNIQUE_EEPROM_SIZE ? rec.size() : UNIQUE_EEPROM_SIZE);
}

// Fields may come in any order. A repeated field overwrites the earlier value and is counted
// again.
int unique_info_parse(const uint8_t* buf, size_t n, int* sn, uint8_t* mac, int maclen, char* id, int idlen) {
  if (!buf || n < kTagLen || memcmp(buf, kTag, kTagLen) != 0) return 0;
  // The record is text: it ends at the first zero byte.
  const uint8_t* z = static_cast<const uint8_t*>(memchr(buf, 0, n));
  if (z) n = static_cast<size_t>(z - buf);
  int count = 0;
  size_t p = kTagLen;
  while (p < n) {
    const uint8_t* h = static_cast<const uint8_t*>(memchr(buf + p, '#', n - p));
    size_t q = h ? static_cast<size_t>(h - buf) : n;
    std::string f(reinterpret_cast<const char*>(buf + p), q - p);
    if (!f.empty() && f.back() == '\n') f.pop_back();
    // Skips a whole "###" from its first '#'. After the last field p lies beyond n, which ends the
    // loop.
    p = q + 3;
    if (f.empty()) continue;
    if (starts(f, "SN") && sn) {
      int32_t v;
      // The same lower limit as in _set_uniquedata: a serial below 100 is not counted and leaves
      // *sn alone.
      if (starts(f, "SN=") && parse_int(f.substr(3), &v) && v > 99) {
        *sn = v;
        count++;
      }
    } else if (starts(f, "MAC") && mac && maclen >= 6) {
      // Scanned into a local array first, so a half-readable address does not alter the caller's.
      unsigned char m[6];
      int ret = starts(f, "MAC=") ? sscanf(f.c_str() + 4, "%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx", &m[0], &m[1],
                                           &m[2], &m[3], &m[4], &m[5])
                                  : 0;
      if (ret < 0) ret = 0;
      printf("ret=%d\n", ret);
      if (ret == 6) {
        memcpy(mac, m, 6);
        count++;
      } else {
        QEL_INFO("<w>get mac failed in eeprom, don't change the ori value\n");
      }
    } else if (starts(f, "ID") && id && idlen > 0) {
      // Clearing first supplies the terminator; at most idlen - 1 characters are copied. An empty
      // ID still counts as taken.
      memset(id, 0, static_cast<size_t>(idlen));
      std::string v = starts(f, "ID=") ? f.substr(3) : std::string();
      v = v.substr(0, v.find(';'));
      size_t k = v.size() < static_cast<size_t>(idlen - 1) ? v.size() : static_cast<size_t>(idlen - 1);
      memcpy(id, v.data(), k);
      count++;
    }
  }
  return count;
}

int get_unique_info(int* sn, uint8_t* mac, int maclen, char* id, int idlen, int boardtype) {
  UniqueFd fd(open(qel_path(unique_eeprom_path(boardtype)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  uint8_t buf[UNIQUE_EEPROM_SIZE];
  size_t got = 0;
  // Short and interrupted reads are continued. An error or the end stops the loop, and whatever
  // arrived is parsed.
  while (got < sizeof buf) {
    ssize_t r = read(fd.get(), buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return unique_info_parse(buf, got, sn, mac, maclen, id, idlen);
}

int _set_uniquedata(const char* text) {
  if (!text) return 1;
  std::string idv, snv;
  // An unacceptable ID is treated as absent and does not by itself make the request fail.
  bool have_id = find_value(text, "ID=", &idv) && id_text_ok(idv);
  if (!find_value(text, "SN=", &snv) || snv.empty() || snv.size() > 63) return 1;
  int32_t sn = 0;
  bool number = parse_int(snv, &sn);
  if (number && sn == 0) return 1;
  int32_t known;
  {
    ScopedLock settings(&g_settings_lock);
    known = g_boardSN;
  }
  // A known serial number cannot be replaced, only written again together with an ID. With 1234
  // known, "SN=1234;ID=abc;" goes on, while "SN=1234;" and "SN=1235;ID=abc;" return 1.
  if (known != 0 && !(number && sn == known && have_id)) return 1;
  if (!number || sn < 100) {
    QEL_ERR("Invalid SN(SN should not smaller than 100)\n");
    return -1;
  }
  uint8_t mac[6], rec[UNIQUE_EEPROM_SIZE];
  unique_mac_from_sn(sn, mac);
  unique_record_build(sn, mac, have_id ? idv.c_str() : nullptr, rec);
  std::string path = qel_path(unique_eeprom_path(get_boardtype()));
  // Opened like the driver's sysfs file: never created, never truncated.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    printf("filename = %s\n", path.c_str());
    QEL_ERR("open EEPROM file failed");
    return -1;
  }
  // A short write is an error as well; the globals then keep their old values.
  if (write(fd.get(), rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) {
    QEL_ERR("write EEPROM file failed");
    return -1;
  }
  fd.reset();
  {
    ScopedLock settings(&g_settings_lock);
    g_boardSN = sn;
    if (have_id) {
      // Clears the tail of a longer previous ID.
      memset(g_boardID_str, 0, sizeof g_boardID_str);
      memcpy(g_boardID_str, idv.data(), idv.size());
    }
  }
  // The status mutex comes before the settings lock, never after it.
  ScopedLock status(&mutex);
  qelstatus.bdinfo.serialnum = sn;
  return 0;
}

int __get_param(const char* text, const char* key, char* dst, int size) {
  if (!text || !key || !dst || size <= 1) return 0;
  std::string v;
  // A value that is too long is refused, not cut, and dst stays untouched.
  if (!find_value(text, key, &v) || v.empty() || v.size() > static_cast<size_t>(size - 1)) return 0;
  memcpy(dst, v.data(), v.size());
  dst[v.size()] = 0;
  return 1;
}

int get_boardtypeinfo(char* name) {
  FILE* fp = fopen(qel_path("/proc/qelvanta/version").c_str(), "re");
  if (!fp) {
    perror("kernel version file");
    return -1;
  }
  char line[256] = "";
  // A line that does not match still returns 0, with name empty.
  name[0] = 0;
  if (fgets(line, sizeof line, fp)) {
    int a, b, t;
    char n[16] = "";
    // The type name ends at ';' or a line end, so "Type info:QEL-ABC;" yields "ABC". All 16 bytes
    // of n are copied, so name must have room for them.
    if (sscanf(line, "Version:%d.%d;Boardtype:%d;Type info:QEL-%15[^;\r\n]", &a, &b, &t, n) == 4) {
      memcpy(name, n, sizeof n);
    }
  }
  fclose(fp);
  return 0;
}
