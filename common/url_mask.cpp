/*
 * Locates the secrets as ascending spans of offsets, then overwrites each span with a fixed mask,
 * so the URL's remaining text stays intact.
 */
#include "common/url_mask.h"

#include <cstring>
#include <strings.h>

std::vector<std::pair<size_t, size_t>> qel_url_secret_spans(const char* url) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (!url) return spans;
  const std::string s(url);
  size_t scheme = s.find("://");
  if (scheme == std::string::npos) return spans;
  size_t auth = scheme + 3;
  size_t path = s.find('/', auth);
  // The last @ before the first slash ends the user part, so a password may itself contain @.
  size_t at = s.rfind('@', path == std::string::npos ? s.size() : path);
  if (at != std::string::npos && at >= auth) {
    size_t colon = s.find(':', auth);
    if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  // The query starts after the user part.
  size_t query = s.find('?', at != std::string::npos && at >= auth ? at + 1 : auth);
  bool rtmp = strncasecmp(url, "rtmp", 4) == 0;
  if (rtmp && path != std::string::npos) {
    size_t app_end = s.find('/', path + 1);
    // A slash inside the query ends no application name: with /live?a=b/c only a=b/c is masked.
    if (app_end != std::string::npos && (query == std::string::npos || app_end < query)) {
      // The stream key with whatever follows it.
      if (app_end + 1 < s.size()) spans.emplace_back(app_end + 1, s.size() - app_end - 1);
      return spans;
    }
  }
  if (query != std::string::npos && query + 1 < s.size()) spans.emplace_back(query + 1, s.size() - query - 1);
  return spans;
}

std::string qel_mask_url(const char* url) {
  if (!url) return "";
  std::string s(url);
  auto spans = qel_url_secret_spans(url);
  // Back to front, because a mask of another length shifts the offsets of whatever follows it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) s.replace(it->first, it->second, "****");
  return s;
}
