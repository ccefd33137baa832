/*
 * Checks the three RTSP text parsers on literal input, with no socket or server involved. Each
 * table-driven test walks its rows through one parser and compares the return value, then the
 * output fields where the row should succeed. The request parser is also checked for how many
 * bytes it reports as used, since a connection's buffer may hold the start of the next request.
 */
#include "rtsp/rtsp_request.h"

#include <gtest/gtest.h>

namespace {

// One input with the result it must give. The text is a std::string because some rows are built at
// run time, such as the 9000-byte padding.
struct ParseCase {
  const char* name;
  std::string text;
  size_t maxSize;
  RTSPParseResult want;
};

TEST(RTSPRequestParse, Bounds) {
  std::string many = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  // With CSeq this makes 71 headers, over the limit of 64 passed below, yet only about 720 bytes,
  // so the header count is exceeded and the 8192 size bound is not.
  for (int i = 0; i < 70; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  // Incomplete means more bytes could still finish the request. A head past the bound must
  // therefore give kTooLarge even with no blank line yet, and a Content-Length of 100000 must be
  // refused before any body arrives.
  const ParseCase cases[] = {
      {"complete", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 8192, RTSPParseResult::kComplete},
      {"bare LF", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 8192, RTSPParseResult::kComplete},
      {"no end yet", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 8192, RTSPParseResult::kIncomplete},
      {"head over the bound", "OPTIONS * RTSP/1.0\r\nX: " + std::string(9000, 'a'), 8192,
       RTSPParseResult::kTooLarge},
      {"body over the bound", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 100000\r\n\r\n", 8192,
       RTSPParseResult::kTooLarge},
      {"body still coming", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nabc", 8192,
       RTSPParseResult::kIncomplete},
      {"negative length", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n", 8192,
       RTSPParseResult::kBadRequest},
      {"too many headers", many, 8192, RTSPParseResult::kTooManyHeaders},
      {"no URL", "OPTIONS\r\nCSeq: 1\r\n\r\n", 8192, RTSPParseResult::kBadRequest},
      {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", 8192, RTSPParseResult::kBadRequest},
  };
  for (const auto& c : cases) {
    RTSPRequest req;
    size_t consumed = 0;
    EXPECT_EQ(parseRTSPRequest(c.text.data(), c.text.size(), c.maxSize, 64, req, consumed), c.want) << c.name;
  }
}

TEST(RTSPRequestParse, FieldsAndBody) {
  // The lower-case cseq is looked up as CSeq below, so header names must match regardless of case.
  // Content-Length 5 ends the body after hello, leaving the 7 bytes of OPTIONS unconsumed.
  std::string t = "SET_PARAMETER rtsp://h/s RTSP/1.0\r\ncseq: 7\r\nContent-Length: 5\r\n\r\nhelloOPTIONS";
  RTSPRequest req;
  size_t consumed = 0;
  ASSERT_EQ(parseRTSPRequest(t.data(), t.size(), 8192, 64, req, consumed), RTSPParseResult::kComplete);
  EXPECT_EQ(req.method, "SET_PARAMETER");
  EXPECT_EQ(req.url, "rtsp://h/s");
  EXPECT_EQ(req.version, "RTSP/1.0");
  // Stops the test here if the header is absent, as the next line dereferences the pointer.
  ASSERT_NE(req.header("CSeq"), nullptr);
  EXPECT_EQ(*req.header("CSeq"), "7");
  EXPECT_EQ(req.body, "hello");
  EXPECT_EQ(consumed, t.size() - 7);  // the next request stays in the buffer
}

TEST(RTSPTransportParse, Cases) {
  struct Case {
    const char* text;
    bool ok, tcp;
    // Interleaved channels when tcp is true, otherwise client ports; unused when ok is false. A
    // lone client_port=5000 must yield 5001 for RTCP, and in a comma-separated list the first
    // usable alternative wins.
    unsigned a, b;
  } cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", true, false, 5000, 5001},
      {"RTP/AVP/UDP;unicast;client_port=5000", true, false, 5000, 5001},
      // destination= is ignored: RTP goes only to the RTSP peer
      {"RTP/AVP;unicast;destination=10.9.9.9;client_port=6000-6001", true, false, 6000, 6001},
      {"RTP/AVP/TCP;unicast;interleaved=2-3", true, true, 2, 3},
      {"RTP/AVP;multicast;port=5000-5001", false, false, 0, 0},
      {"RTP/AVP;unicast", false, false, 0, 0},  // no client port
      {"RAW/RAW/UDP;unicast;client_port=1-2,RTP/AVP/TCP;interleaved=0-1", true, true, 0, 1},
      {"RTP/AVP;unicast;client_port=70000-70001", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    RTSPTransport t;
    EXPECT_EQ(parseTransportHeader(c.text, t), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t.tcp, c.tcp) << c.text;
    if (c.tcp) {
      EXPECT_EQ(t.rtpChannel, c.a);
      EXPECT_EQ(t.rtcpChannel, c.b);
    } else {
      EXPECT_EQ(t.clientRTPPort, c.a);
      EXPECT_EQ(t.clientRTCPPort, c.b);
    }
  }
}

// Only the query is cut out, not what follows a later slash: webcam?substream=1/track2 must give
// webcam/track2. A bare * succeeds with an empty path and host.
TEST(RTSPUrlPath, QueryServesTheStreamNamedBeforeIt) {
  struct Case {
    const char* url;
    const char* path;
    const char* host;
  } cases[] = {
      {"rtsp://10.0.0.1:8554/webcam", "webcam", "10.0.0.1:8554"},
      {"rtsp://10.0.0.1/webcam/", "webcam", "10.0.0.1"},
      {"rtsp://10.0.0.1:8554/webcam?substream=1", "webcam", "10.0.0.1:8554"},
      {"rtsp://10.0.0.1:8554/webcam?substream=1/track2", "webcam/track2", "10.0.0.1:8554"},
      {"rtsp://10.0.0.1:8554/webcam/track1", "webcam/track1", "10.0.0.1:8554"},
      {"*", "", ""},
  };
  for (const auto& c : cases) {
    std::string path, host;
    ASSERT_TRUE(rtspUrlPath(c.url, path, &host)) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
  }
  std::string path;
  // A scheme other than rtsp is refused.
  EXPECT_FALSE(rtspUrlPath("http://x/y", path, nullptr));
}

}  // namespace
