// The bounds scanner of onvif_server: it reads a SOAP message as it arrives,
// piece by piece, far enough to count its start tags, attributes and
// namespace declarations, and refuses it once it leaves the bounds below.
// It checks nothing else: the XML parser behind it does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "stdsoap2.h"

inline constexpr size_t kOnvifMaxBody = 64 * 1024;   // bytes of the XML message
inline constexpr int kOnvifMaxAttributes = 256;      // on one element, xmlns included
inline constexpr int kOnvifMaxNamespaces = 512;      // declarations in one message
inline constexpr int kOnvifMaxDepth = 32;            // element nesting

// The scanner's state between two pieces of one message.
struct XmlShape {
  uint32_t bytes;
  uint32_t namespaces;
  uint16_t depth;
  uint16_t attributes;  // of the start tag being read
  int16_t error;     // of a refused message, else 0
  uint8_t state;
  uint8_t match;     // progress through a terminator or keyword
  char quote;        // of the attribute value being read
  uint8_t name_len;  // of the attribute name being read (7: longer than 6)
  char name[6];      // its first characters
  bool name_done;    // white space after it
};

// Reads the next piece of a message: 0 while it is within the bounds, else
// the gSOAP error that refuses it (413 for the size, SOAP_LEVEL for the
// nesting, SOAP_OCCURS for attributes or namespace declarations). Once it
// has refused a message it refuses every further piece.
int xml_shape_feed(XmlShape* s, const char* p, size_t n);
void xml_shape_reset(XmlShape* s);
