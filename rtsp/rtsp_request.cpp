/*
 * Turns bytes received on an RTSP connection into a request, and header and URL text into values,
 * with no I/O and no state kept between calls. parseRTSPRequest finds the blank line that ends the
 * head, splits the request line and headers, then uses Content-Length to find the body. After
 * kIncomplete the caller reads more and passes the same bytes again from their start.
 * parseTransportHeader and rtspUrlPath work on strings taken from a request that has been parsed.
 */
#include "rtsp/rtsp_request.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}
}  // namespace

const std::string* RTSPRequest::header(const char* name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
  }
  return nullptr;
}

RTSPParseResult parseRTSPRequest(const char* data, size_t len, size_t maxSize, unsigned maxHeaders,
                                 RTSPRequest& req, size_t& consumed) {
  // Some clients end lines with a bare LF: accept both.
  size_t headEnd = std::string::npos, bodyStart = 0;
  // The head ends at an LF followed by LF or CR LF. In "A\r\n\r\n" that LF is at 2, so headEnd is
  // 2 (the CR left before it goes in the line loop) and bodyStart is 5.
  for (size_t i = 0; i < len; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < len && data[i + 1] == '\n') {
      headEnd = i;
      bodyStart = i + 2;
      break;
    }
    if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') {
      headEnd = i;
      bodyStart = i + 3;
      break;
    }
  }
  // Without a blank line, waiting makes sense only while fewer than maxSize bytes have arrived.
  if (headEnd == std::string::npos) return len >= maxSize ? RTSPParseResult::kTooLarge : RTSPParseResult::kIncomplete;

  req = RTSPRequest();
  std::string head(data, headEnd);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? head.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      size_t a = line.find(' ');
      // For "DESCRIBE /a RTSP/1.0" a is 8 and b is 11, so the URL is the two characters from 9.
      size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos || a == 0) return RTSPParseResult::kBadRequest;
      req.method = line.substr(0, a);
      req.url = line.substr(a + 1, b - a - 1);
      req.version = trim(line.substr(b + 1));
      if (req.url.empty()) return RTSPParseResult::kBadRequest;
      continue;
    }
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return RTSPParseResult::kBadRequest;
    if (req.headers.size() >= maxHeaders) return RTSPParseResult::kTooManyHeaders;
    req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }

  size_t bodyLen = 0;
  if (const std::string* cl = req.header("Content-Length")) {
    char* end = nullptr;
    unsigned long v = strtoul(cl->c_str(), &end, 10);
    // strtoul takes a minus sign and wraps the value, hence the search for '-'. An empty value
    // stops at end == start, and "12x" at the leftover 'x'.
    if (end == cl->c_str() || *end != '\0' || cl->find('-') != std::string::npos) return RTSPParseResult::kBadRequest;
    // Tested before the sum below, so that a huge length cannot overflow bodyStart + bodyLen.
    if (v > maxSize) return RTSPParseResult::kTooLarge;
    bodyLen = v;
  }
  if (bodyStart + bodyLen > maxSize) return RTSPParseResult::kTooLarge;
  // The head is parsed afresh on the next call; consumed is set only for kComplete.
  if (bodyStart + bodyLen > len) return RTSPParseResult::kIncomplete;
  req.body.assign(data + bodyStart, bodyLen);
  consumed = bodyStart + bodyLen;
  return RTSPParseResult::kComplete;
}

namespace {
// Reads "5000-5001" as 5000 and 5001, and a lone "5000" as the same pair. When it returns false, a
// and b are untouched.
bool parseRange(const std::string& v, unsigned& a, unsigned& b) {
  char* end = nullptr;
  unsigned long x = strtoul(v.c_str(), &end, 10);
  if (end == v.c_str() || x > 65535) return false;
  unsigned long y = x + 1;
  if (*end == '-') {
    char* end2 = nullptr;
    y = strtoul(end + 1, &end2, 10);
    if (end2 == end + 1 || y > 65535) return false;
  } else if (*end != '\0') {
    return false;
  }
  a = static_cast<unsigned>(x);
  b = static_cast<unsigned>(y);
  return true;
}
}  // namespace

bool parseTransportHeader(const std::string& value, RTSPTransport& out) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? value.size() + 1 : comma + 1;

    // Each alternative starts from defaults, so a rejected one leaves nothing behind. In
    // "RTP/AVP;multicast,RTP/AVP/TCP;interleaved=0-1" the first fails on unicast and the second is
    // returned with channels 0 and 1.
    RTSPTransport t;
    bool ok = true, unicast = true, havePorts = false, firstField = true;
    size_t p = 0;
    while (ok && p <= item.size()) {
      size_t semi = item.find(';', p);
      std::string f = trim(item.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
      p = semi == std::string::npos ? item.size() + 1 : semi + 1;
      if (firstField) {
        firstField = false;
        if (strcasecmp(f.c_str(), "RTP/AVP") == 0 || strcasecmp(f.c_str(), "RTP/AVP/UDP") == 0) {
          t.tcp = false;
        } else if (strcasecmp(f.c_str(), "RTP/AVP/TCP") == 0) {
          t.tcp = true;
        } else {
          ok = false;
        }
        continue;
      }
      unsigned a, b;
      if (strcasecmp(f.c_str(), "multicast") == 0) {
        unicast = false;
      } else if (strncasecmp(f.c_str(), "client_port=", 12) == 0) {
        if (!parseRange(f.substr(12), a, b)) {
          ok = false;
        } else {
          t.clientRTPPort = static_cast<uint16_t>(a);
          t.clientRTCPPort = static_cast<uint16_t>(b);
          // RTP port 0 parses but does not count as a port, so a UDP item with it is passed over.
          havePorts = a != 0;
        }
      } else if (strncasecmp(f.c_str(), "interleaved=", 12) == 0) {
        if (!parseRange(f.substr(12), a, b) || a > 255 || b > 255) {
          ok = false;
        } else {
          t.rtpChannel = static_cast<uint8_t>(a);
          t.rtcpChannel = static_cast<uint8_t>(b);
          t.haveChannels = true;
        }
      }
      // destination=, ttl=, mode=, ssrc= and others are ignored.
    }
    // TCP passes without channels; haveChannels then stays false and the caller has to choose
    // them.
    if (ok && unicast && (t.tcp || havePorts)) {
      out = t;
      return true;
    }
  }
  return false;
}

bool rtspUrlPath(const std::string& url, std::string& path, std::string* hostPort) {
  std::string rest;
  if (strncasecmp(url.c_str(), "rtsp://", 7) == 0) {
    size_t slash = url.find('/', 7);
    if (hostPort) *hostPort = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    rest = slash == std::string::npos ? "" : url.substr(slash + 1);
  } else if (!url.empty() && url[0] == '/') {
    if (hostPort) hostPort->clear();
    rest = url.substr(1);
  } else if (url == "*") {
    if (hostPort) hostPort->clear();
    rest.clear();
  } else {
    return false;
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest.resize(q);
    size_t lastSlash = query.rfind('/');
    // A query that ends in a slash has no track id after it and adds nothing.
    if (lastSlash != std::string::npos && lastSlash + 1 < query.size()) {
      if (!rest.empty() && rest.back() != '/') rest += '/';
      rest += query.substr(lastSlash + 1);
    }
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  path = rest;
  return true;
}
