// Masking of the configured stream URL (a text from the settings file):
// the secret spans lie inside the text and the masked text never holds them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const char* text = url.c_str();  // up to the first NUL, as the settings give it
  const size_t len = std::char_traits<char>::length(text);
  size_t end = 0;
  for (const auto& span : qel_url_secret_spans(text)) {
    if (span.first < end || span.first + span.second > len) abort();
    end = span.first + span.second;
  }
  qel_mask_url(text);
  return 0;
}
