/*
 * Reads and splits configuration lines in the caller's buffer without allocating.
 * config_read_header consumes lines from the stream, so it has to run before the remaining lines
 * are read. config_split leaves pointers into the line it was given, which hold only until that
 * buffer is reused.
 */
#include "common/config_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool is_key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char* fgets_skip_comment(char* buf, int size, FILE* fp) {
  // A line longer than size - 1 arrives in pieces, and each piece is tested as if it began a line.
  while (fgets(buf, size, fp)) {
    if (buf[0] != '[' && buf[0] != '#') return buf;
  }
  return nullptr;
}

int skip_blank(const char* s) {
  int i = 0;
  while (s[i] && !is_key_char(s[i])) i++;
  return i;
}

char* strntolower(char* s, int n) {
  for (int i = 0; i < n && s[i]; i++)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  return s;
}

char* strtolower(char* s) {
  for (char* p = s; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

void strip_line_end(char* s) {
  size_t n = strlen(s);
  if (n && s[n - 1] == '\n') s[--n] = 0;
  if (n && s[n - 1] == '\r') s[--n] = 0;
}

// " Video_CBR = 1" gives key "video_cbr", keylen 9 and value "1". The key is not terminated in
// place, so it must be read with keylen.
bool config_split(char* line, ConfigKV* kv) {
  char* p = line + skip_blank(line);
  int keylen = 0;
  while (p[keylen] && is_key_char(p[keylen])) keylen++;
  if (keylen == 0) return false;
  strntolower(p, keylen);
  char* value = p + keylen;
  while (*value && !is_key_char(*value)) value++;
  kv->key = p;
  kv->keylen = keylen;
  kv->value = value;
  return true;
}

bool config_word_match(const char* value, const char* word) {
  // Comparing over the value's length makes this a prefix test: "g7" matches "g711", "g7111" does
  // not.
  return strncmp(value, word, strlen(value)) == 0;
}

long long config_number(const char* s, bool* ok) {
  // strtoll does not clear errno on success, so an old ERANGE would fail a good number.
  errno = 0;
  long long v = strtoll(s, nullptr, 10);
  *ok = errno != ERANGE;
  return *ok ? v : 0;
}

int config_read_header(char* buf, int size, FILE* fp, const char* header) {
  if (!fgets_skip_comment(buf, size, fp)) return CONFIG_NO_LINE;
  strip_line_end(buf);
  return strncmp(buf, header, strlen(header)) == 0 ? 0 : CONFIG_BAD_HEADER;
}

const char* config_header_fault(int head) {
  return head == CONFIG_NO_LINE ? "read sync info failed" : "sync info error";
}
