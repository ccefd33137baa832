#include "common/url_mask.h"

#include <cstring>
#include <strings.h>

std::string qel_mask_url(const char* url) {
  if (!url) return "";
  std::string s(url);
  size_t scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  size_t auth = scheme + 3;
  size_t path = s.find('/', auth);
  size_t at = s.rfind('@', path == std::string::npos ? s.size() : path);
  if (at != std::string::npos && at >= auth) {
    size_t colon = s.find(':', auth);
    if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "****");
    path = s.find('/', auth);
  }
  bool rtmp = strncasecmp(url, "rtmp", 4) == 0;
  if (rtmp && path != std::string::npos) {
    size_t app_end = s.find('/', path + 1);
    if (app_end != std::string::npos && app_end + 1 < s.size()) s.replace(app_end + 1, std::string::npos, "****");
  }
  return s;
}
