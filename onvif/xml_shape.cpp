// The bounds scanner; see xml_shape.h.
#include "onvif/xml_shape.h"

#include <cstring>

namespace {
// The scanner follows the XML markup far enough to count start tags, end
// tags, attributes and namespace declarations; it checks nothing else (the
// parser does).
enum State : uint8_t {
  kText,
  kOpen,      // after '<'
  kName,      // element name of a start tag
  kTag,       // inside a start tag, between attributes
  kValueStart,  // after an attribute's '='
  kValue,     // quoted attribute value
  kSlash,     // '/' inside a start tag
  kEndTag,    // </...>
  kPi,        // <?...?>
  kBang,      // after "<!"
  kBangDash,  // after "<!-"
  kComment,   // <!--...-->
  kCdataOpen,  // inside "<![CDATA["
  kCdata,     // <![CDATA[...]]>
  kDecl,      // <!...>
  // Left only through xml_shape_reset.
  kRefused,
};
// The state for this word is entered with its first '[' already read, so matching starts at index
// 1.
constexpr const char kCdataWord[] = "[CDATA[";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only six characters of a name are kept, which is enough: "xmlns:soap" has length 7 and "xmlns:"
// stored, so it counts, while "xmlnsfoo" differs at the sixth character.
bool name_is_xmlns(const XmlShape* s) {
  if (s->name_len == 5) return memcmp(s->name, "xmlns", 5) == 0;
  return s->name_len >= 6 && memcmp(s->name, "xmlns:", 6) == 0;
}

int refuse(XmlShape* s, int error) {
  s->state = kRefused;
  s->error = static_cast<int16_t>(error);
  return error;
}

// A start tag ends with '>': the element is open.
int element_opened(XmlShape* s) {
  s->state = kText;
  // Depth 32 still passes; the start tag that would make it 33 is refused.
  if (++s->depth > kOnvifMaxDepth) return refuse(s, SOAP_LEVEL);
  return 0;
}

// Runs at the '=', so an attribute is counted before its value is read. The namespace count runs
// on through the whole message, while the attribute count starts again at each start tag.
int attribute(XmlShape* s) {
  if (++s->attributes > kOnvifMaxAttributes) return refuse(s, SOAP_OCCURS);
  if (name_is_xmlns(s) && ++s->namespaces > kOnvifMaxNamespaces) return refuse(s, SOAP_OCCURS);
  s->name_len = 0;
  s->name_done = true;
  s->state = kValueStart;
  return 0;
}

int step(XmlShape* s, char c) {
  switch (s->state) {
    case kText:
      if (c == '<') s->state = kOpen;
      return 0;
    case kOpen:
      if (c == '/') {
        s->state = kEndTag;
      } else if (c == '?') {
        s->state = kPi;
        s->match = 0;
      } else if (c == '!') {
        s->state = kBang;
      } else {
        s->state = kName;
        s->attributes = 0;
        s->name_len = 0;
        s->name_done = true;
      }
      return 0;
    case kName:
      if (c == '>') return element_opened(s);
      if (c == '/') s->state = kSlash;
      else if (is_space(c)) s->state = kTag;
      return 0;
    case kTag:
      if (c == '>') return element_opened(s);
      if (c == '/') {
        s->state = kSlash;
      } else if (c == '=') {
        return attribute(s);
      } else if (is_space(c)) {
        // The name is kept past white space, so that "xmlns = " still counts as a declaration; a
        // further name character starts a new name.
        s->name_done = true;
      } else {
        if (s->name_done) {
          s->name_len = 0;
          s->name_done = false;
        }
        if (s->name_len < 6) s->name[s->name_len] = c;
        // The length stops at 7, so a name of any length neither overruns the buffer nor wraps the
        // counter.
        if (s->name_len < 7) s->name_len++;
      }
      return 0;
    case kValueStart:
      if (c == '"' || c == '\'') {
        s->quote = c;
        s->state = kValue;
      } else if (c == '>') {
        return element_opened(s);
      } else if (!is_space(c)) {
        s->state = kTag;  // no quote: not XML; the parser refuses it
      }
      return 0;
    case kValue:
      // Only the quote that opened the value ends it; '>', '/' and '=' inside it are plain text.
      if (c == s->quote) s->state = kTag;
      return 0;
    case kSlash:
      if (c == '>') {
        s->state = kText;  // <a/>: opened and closed
        return 0;
      }
      s->state = kTag;
      // The character after a stray '/' may itself start a name or be an '=', so it is read again
      // as part of the tag.
      return step(s, c);
    case kEndTag:
      if (c == '>') {
        s->state = kText;
        // A surplus end tag must not take the unsigned depth below 0, where it would wrap to
        // 65535.
        if (s->depth > 0) s->depth--;
      }
      return 0;
    case kPi:
      // Tests the character before this one, so match is updated only afterwards.
      if (c == '>' && s->match) s->state = kText;
      s->match = c == '?';
      return 0;
    case kBang:
      if (c == '-') {
        s->state = kBangDash;
      } else if (c == '[') {
        s->state = kCdataOpen;
        s->match = 1;
      } else {
        s->state = c == '>' ? kText : kDecl;
      }
      return 0;
    case kBangDash:
      s->state = c == '-' ? kComment : c == '>' ? kText : kDecl;
      // The opening dashes don't count towards the end: "<!-->" leaves the comment open.
      s->match = 0;
      return 0;
    case kComment:
      if (c == '>' && s->match >= 2) s->state = kText;
      // The run of dashes is capped at 2, so "--->" ends the comment as "-->" does.
      s->match = c == '-' ? static_cast<uint8_t>(s->match < 2 ? s->match + 1 : 2) : 0;
      return 0;
    case kCdataOpen:
      if (c != kCdataWord[s->match]) {
        s->state = c == '>' ? kText : kDecl;
      } else if (++s->match == sizeof kCdataWord - 1) {
        s->state = kCdata;
        s->match = 0;
      }
      return 0;
    case kCdata:
      if (c == '>' && s->match >= 2) s->state = kText;
      s->match = c == ']' ? static_cast<uint8_t>(s->match < 2 ? s->match + 1 : 2) : 0;
      return 0;
    case kDecl:
      if (c == '>') s->state = kText;
      return 0;
    default:
      return s->error;
  }
}
}  // namespace

void xml_shape_reset(XmlShape* s) {
  memset(s, 0, sizeof *s);
  s->state = kText;
  s->name_done = true;
}

int xml_shape_feed(XmlShape* s, const char* p, size_t n) {
  if (s->state == kRefused) return s->error;
  // Bytes never exceeds the limit, so the subtraction can't wrap, as a sum with a huge n could.
  // With 65000 bytes taken, a piece of 536 fits and one of 537 is refused unread.
  if (n > kOnvifMaxBody - s->bytes) return refuse(s, 413);
  s->bytes += static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; i++) {
    int r = step(s, p[i]);
    if (r) return r;
  }
  return 0;
}
