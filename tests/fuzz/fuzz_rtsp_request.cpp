// fuzz-options: -max_len=10000
// The RTSP server's request parser over a connection's bytes, request after
// request as the server consumes them, with the Transport header and URL
// parsers on what each request carries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    RTSPRequest req;
    size_t consumed = 0;
    RTSPParseResult r = parseRTSPRequest(p, left, RTSPServer::kRequestBufferSize, RTSPServer::kMaxRequestHeaders,
                                         req, consumed);
    if (r != RTSPParseResult::kComplete) break;
    if (consumed == 0 || consumed > left) __builtin_trap();
    if (const std::string* t = req.header("Transport")) {
      RTSPTransport tr;
      parseTransportHeader(*t, tr);
    }
    std::string path, hostPort;
    rtspUrlPath(req.url, path, &hostPort);
    p += consumed;
    left -= consumed;
  }
  return 0;
}
