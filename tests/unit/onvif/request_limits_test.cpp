// The bounds on a received request: whole HTTP requests served from memory
// in small pieces through the real serve path (gSOAP, the limits, the
// dispatcher), the scanner fed in pieces, and the request deadline on a
// test clock.
#include "onvif/request_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

namespace {

const char kEnvelopeOpen[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"";

// A GetDiscoveryMode request; `envelope_attrs` go on the Envelope, `header`
// into the SOAP header (which the service skips), `inside` into the
// operation's element.
std::string request_body(const std::string& envelope_attrs, const std::string& header = "",
                         const std::string& inside = "") {
  return std::string(kEnvelopeOpen) + envelope_attrs + "><s:Header>" + header +
         "</s:Header><s:Body><GetDiscoveryMode xmlns=\"http://www.onvif.org/ver10/device/wsdl\">" + inside +
         "</GetDiscoveryMode></s:Body></s:Envelope>";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}
std::string numbered(const char* fmt, int n) {
  std::string out;
  char b[64];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, fmt, i);
    out += b;
  }
  return out;
}
std::string nested(int levels) { return repeat("<x>", levels) + repeat("</x>", levels); }
// The body padded with white space to n bytes.
std::string sized(int n) {
  std::string b = request_body("");
  b.insert(b.size() - std::strlen("</s:Envelope>"), std::string(static_cast<size_t>(n) - b.size(), ' '));
  return b;
}

std::string http(const std::string& body, bool chunked) {
  std::string h = "POST /onvif/device_service HTTP/1.1\r\nHost: 10.0.0.5\r\n"
                  "Content-Type: application/soap+xml; charset=utf-8\r\n";
  if (!chunked) return h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  h += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 1000) {
    std::string c = body.substr(i, 1000);
    char n[16];
    snprintf(n, sizeof n, "%zx\r\n", c.size());
    h += n + c + "\r\n";
  }
  return h + "0\r\n\r\n";
}

// One request read from memory, at most `piece` bytes a read; every read
// advances the test clock by `step_ms`.
struct Input {
  std::string data;
  size_t pos = 0, piece = 1024;
  int64_t step_ms = 0;
  std::string out;
};
int64_t test_now = 0;
int64_t test_clock() { return test_now; }

size_t from_input(struct soap* soap, char* buf, size_t len) {
  auto* in = static_cast<Input*>(soap->user);
  size_t n = std::min({len, in->piece, in->data.size() - in->pos});
  memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  test_now += in->step_ms;
  return n;
}
int to_output(struct soap* soap, const char* s, size_t n) {
  static_cast<Input*>(soap->user)->out.append(s, n);
  return SOAP_OK;
}

struct Served {
  int result;
  size_t consumed;
  bool expired;
  std::string out;
};

Served serve(Input in, int64_t deadline_ms = 0) {
  struct soap* soap = soap_new();
  soap_set_namespaces(soap, namespaces);
  soap->user = &in;
  soap->frecv = from_input;
  soap->fsend = to_output;
  onvif_limit_requests(soap);
  onvif_request_deadline(soap, deadline_ms);
  int r = soap_serve(soap);
  Served s{r, in.pos, onvif_request_expired(soap), in.out};
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return s;
}

class RequestLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    devstate_reset();
    devconfig_port = 1;  // no supervisor: refused at once
    clock_ = onvif_limits_now_ms;
    onvif_limits_now_ms = test_clock;
  }
  void TearDown() override {
    devconfig_port = 4010;
    onvif_limits_now_ms = clock_;
  }
  int64_t (*clock_)() = nullptr;
};

TEST_F(RequestLimits, RequestsWithinTheBoundsAreServedOthersRefusedEarly) {
  enum Outcome { kServed, kTooLarge, kRefused };
  struct Case {
    const char* what;
    std::string body;
    bool chunked;  // no Content-Length: the body is read until it is refused
    // Refused: answered with a fault, or (when gSOAP meets the refusal while
    // it takes a chunk apart) with nothing; the connection ends.
    Outcome outcome;
    size_t max_read;  // of the input, when refused
  } cases[] = {
      {"a plain request", request_body(""), false, kServed, 0},
      {"chunked", request_body(""), true, kServed, 0},
      {"a body of 64 KB", sized(64 * 1024), false, kServed, 0},
      {"a body of 64 KB, chunked", sized(64 * 1024), true, kServed, 0},
      // A client that declares a whole table of namespaces on the envelope.
      {"250 namespaces on the envelope", request_body(numbered(" xmlns:n%d=\"urn:n\"", 250)), false, kServed, 0},
      {"256 attributes on one element", request_body("", "<a" + numbered(" a%d=\"\"", 256) + "/>"), false, kServed, 0},
      // The envelope and the operation declare one each.
      {"512 namespace declarations", request_body("", numbered("<a xmlns:n=\"urn:%d\"/>", 510)), false, kServed, 0},
      {"nesting 32 deep", request_body("", nested(30)), false, kServed, 0},
      {"nesting 32 deep in the operation", request_body("", "", nested(29)), false, kServed, 0},
      {"a body of 64 KB + 1", sized(64 * 1024 + 1), false, kTooLarge, 2048},
      {"a body of 64 KB + 1, chunked", sized(64 * 1024 + 1), true, kRefused, 64 * 1024 + 4096},
      {"a 1.3-MB body", sized(1300 * 1000), false, kTooLarge, 2048},
      {"70,000 attributes on one element", request_body("", "<a" + numbered(" a%d=\"\"", 70000) + "/>"), true,
       kRefused, 8192},
      {"257 attributes on one element", request_body("", "<a" + numbered(" a%d=\"\"", 257) + "/>"), false,
       kRefused, 8192},
      {"257 attributes in the operation", request_body("", "", "<a" + numbered(" a%d=\"\"", 257) + "/>"), false,
       kRefused, 8192},
      {"44,000 namespace declarations on one element", request_body(numbered(" xmlns:n%d=\"urn:n\"", 44000)),
       true, kRefused, 8192},
      {"513 namespace declarations", request_body("", numbered("<a xmlns:n=\"urn:%d\"/>", 511)), false, kRefused,
       16384},
      {"nesting 33 deep", request_body("", nested(31)), false, kRefused, 2048},
      {"nesting 33 deep in the operation", request_body("", "", nested(30)), false, kRefused, 2048},
      {"nesting 10,000 deep", request_body("", nested(10000)), true, kRefused, 2048},
  };
  for (const auto& c : cases) {
    Input in;
    in.data = http(c.body, c.chunked);
    Served s = serve(in);
    bool answered = s.out.find("GetDiscoveryModeResponse") != std::string::npos;
    EXPECT_EQ(answered, c.outcome == kServed) << c.what << ": " << s.result;
    EXPECT_EQ(s.result == 0, answered || s.out.empty()) << c.what << ": " << s.result;
    if (c.outcome == kTooLarge) {
      EXPECT_EQ(s.result, 413) << c.what;
    }
    if (c.outcome != kServed) {
      EXPECT_LE(s.consumed, c.max_read) << c.what;
    }
  }
}

TEST_F(RequestLimits, ARequestMustBeCompleteByItsDeadline) {
  Input in;
  in.data = http(request_body(""), false);
  in.piece = 1;
  in.step_ms = 500;  // a byte every half second
  test_now = 0;
  Served s = serve(in, 10000);
  EXPECT_EQ(s.result, SOAP_EOF);
  EXPECT_TRUE(s.expired);
  EXPECT_EQ(s.consumed, 20u);

  // The same bytes at once are served, with the deadline reset for them.
  in.piece = 1024;
  test_now = 0;
  s = serve(in, 10000);
  EXPECT_EQ(s.result, 0);
  EXPECT_FALSE(s.expired);
}

// What the scanner makes of a message must not depend on how it was cut
// into pieces.
TEST(XmlShape, PiecesGiveTheWholeMessagesResult) {
  const std::string docs[] = {
      request_body(numbered(" xmlns:n%d=\"urn:n\"", 3), "<!-- <a b='c' d='e'> --><![CDATA[<x y='z'>]]><?pi a='>'?>",
                   "<a q=\"'>='\" r='\"' />"),
      request_body("", "<a" + numbered(" a%d=\"\"", 256) + "/>"),
      request_body("", "<a" + numbered(" a%d=\"\"", 257) + "/>"),
      request_body("", nested(30)),
      request_body("", nested(31)),
      std::string("<!DOCTYPE x><a xmlns = 'u' xmlns:b='v' xmlnsc='w'><b/></a>"),
  };
  for (const std::string& d : docs) {
    XmlShape whole;
    xml_shape_reset(&whole);
    int want = xml_shape_feed(&whole, d.data(), d.size());
    for (size_t cut = 0; cut <= d.size(); cut++) {
      XmlShape s;
      xml_shape_reset(&s);
      int r = xml_shape_feed(&s, d.data(), cut);
      if (!r) r = xml_shape_feed(&s, d.data() + cut, d.size() - cut);
      ASSERT_EQ(r, want) << d << " cut at " << cut;
      // (A refused message's byte count depends on the pieces.)
      if (!want) {
        ASSERT_EQ(memcmp(&s, &whole, sizeof s), 0) << d << " cut at " << cut;
      }
    }
  }
}

TEST(XmlShape, CountsOnlyMarkup) {
  struct Case {
    const char* doc;
    int attributes, namespaces, depth;
  } cases[] = {
      {"<a x='>' y=\"=\" z = 'w'>", 3, 0, 1},
      {"<a xmlns='u' xmlns:b='v' xmlnsc='w' xmlns : c='x'>", 4, 2, 1},
      {"<a><!-- <b c='d'> --><![CDATA[<e f='g'>]]><?pi h='>'?></a><i>", 0, 0, 1},
      {"<a/><b></b><c><d/>", 0, 0, 1},
  };
  for (const auto& c : cases) {
    XmlShape s;
    xml_shape_reset(&s);
    EXPECT_EQ(xml_shape_feed(&s, c.doc, strlen(c.doc)), 0) << c.doc;
    EXPECT_EQ(s.attributes, c.attributes) << c.doc;
    EXPECT_EQ(s.namespaces, static_cast<uint32_t>(c.namespaces)) << c.doc;
    EXPECT_EQ(s.depth, c.depth) << c.doc;
  }
}

}  // namespace
