// RTSP 1.0 request parsing (RFC 2326): one request from a connection's bytes,
// with the bounds the server enforces on its size and header count; the
// Transport header of SETUP; the stream path of a request URL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RTSPRequest {
  std::string method, url, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or null.
  const std::string* header(const char* name) const;
};

enum class RTSPParseResult {
  kIncomplete,     // more bytes needed
  kComplete,       // req filled, `consumed` bytes used
  kTooLarge,       // the request does not fit maxSize
  kTooManyHeaders,
  kBadRequest,
};

RTSPParseResult parseRTSPRequest(const char* data, size_t len, size_t maxSize, unsigned maxHeaders,
                                 RTSPRequest& req, size_t& consumed);

struct RTSPTransport {
  bool tcp = false;
  bool haveChannels = false;
  uint8_t rtpChannel = 0, rtcpChannel = 1;
  uint16_t clientRTPPort = 0, clientRTCPPort = 0;
};
// The first transport of the list that the server offers (RTP/AVP unicast over
// UDP with client ports, or RTP/AVP/TCP); false when there is none.
// A destination= parameter is ignored: RTP goes only to the RTSP peer.
bool parseTransportHeader(const std::string& value, RTSPTransport& out);

// "rtsp://host:port/a/b?q" -> "a/b" (hostPort "host:port"); a query is dropped,
// except a track id after it ("a?q/track2" -> "a/track2"). False for a URL
// that is neither absolute rtsp:// nor a path.
bool rtspUrlPath(const std::string& url, std::string& path, std::string* hostPort);
