// Reading and showing the values of the tools' command lines.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

// A whole number within lo..hi, the whole text read (base 0: decimal, 0x
// hexadecimal or 0 octal, as strtol takes them; base 10: decimal only).
inline bool cli_number(const char* s, long lo, long hi, long* out, int base = 0) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, base);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// An IPv4 address in network byte order as dotted text.
inline std::string cli_ip_text(uint32_t a) {
  char t[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, t, sizeof t);
  return t;
}
