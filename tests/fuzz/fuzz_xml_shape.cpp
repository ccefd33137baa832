// fuzz-options: -max_len=16384
// The bounds scanner of onvif_server over one message cut into two pieces:
// the first byte chooses the cut. The result must not depend on the cut,
// and a message it lets through must have stayed within every bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "onvif/xml_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* msg = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1, cut = data[0] * n / 255;
  XmlShape whole, pieces;
  xml_shape_reset(&whole);
  xml_shape_reset(&pieces);
  int want = xml_shape_feed(&whole, msg, n);
  int got = xml_shape_feed(&pieces, msg, cut);
  if (!got) got = xml_shape_feed(&pieces, msg + cut, n - cut);
  if (got != want) abort();
  if (!want && memcmp(&whole, &pieces, sizeof whole) != 0) abort();
  if (!want && (whole.depth > kOnvifMaxDepth || whole.attributes > kOnvifMaxAttributes ||
                whole.namespaces > kOnvifMaxNamespaces || whole.bytes > kOnvifMaxBody))
    abort();
  // Once refused, refused for good.
  if (want && xml_shape_feed(&whole, "", 0) != want) abort();
  return 0;
}
