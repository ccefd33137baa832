// A small RTSP client on one TCP connection to a loopback port, as a player
// speaks it: requests with CSeq, replies with their headers and body, and the
// interleaved packets of a TCP session. Every read waits at most 5 s.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qeltest {

class RtspClient {
 public:
  struct Reply {
    int status = -1;  // -1: no reply (closed, time-out or not RTSP)
    std::string head;  // status line and headers, with the blank line
    std::string body;
    std::map<std::string, std::string> headers;
    // A header's value ("" when absent); names compare without case.
    std::string header(const std::string& name) const;
  };

  // rcvbuf > 0 sets a small receive buffer (a client that stops reading).
  // keepSession: requests carry the session of the last reply that named one.
  explicit RtspClient(uint16_t port, int rcvbuf = 0, bool keepSession = false);
  ~RtspClient();
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends raw bytes; false when not all of them went.
  bool send(const std::string& text);
  // Sends `method url RTSP/1.0` with CSeq and the extra header lines (each
  // ending in CRLF) and reads the reply.
  Reply request(const std::string& method, const std::string& url, const std::string& extra = "");
  // The next reply; interleaved packets before it are skipped and counted.
  Reply read();
  // The next interleaved packet on `channel` (others skipped); empty when
  // none comes in time or other bytes come.
  std::vector<uint8_t> packet(uint8_t channel);
  // True when the server closes the connection (what it still sends is read).
  bool closedByServer();
  // Bytes received after the last reply and not yet taken.
  std::string takeBuffered();

  std::string session;  // without its ";timeout=" part
  int packetsBeforeReply = 0;

 private:
  bool fill();

  int fd_ = -1;
  bool connected_ = false;
  bool keepSession_;
  int cseq_ = 0;
  std::string in_;
};

}  // namespace qeltest
