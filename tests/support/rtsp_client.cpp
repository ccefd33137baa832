/*
 * Drives one blocking TCP connection to the loopback address; received bytes gather in a single
 * buffer, in_. fill() appends what one recv gives, while read() and packet() take whole messages
 * off the front and leave the rest for the next call. closedByServer() reads the socket directly
 * into a scratch array, so the bytes it drains never reach the other methods. A failed recv, a
 * time-out included, ends the wait of the method that asked for more.
 */
#include "support/rtsp_client.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qeltest {

// The map keeps names as the server spelled them, so this scans with strcasecmp instead of using
// find().
std::string RtspClient::Reply::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

RtspClient::RtspClient(uint16_t port, int rcvbuf, bool keepSession) : keepSession_(keepSession) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RtspClient::~RtspClient() {
  if (fd_ >= 0) close(fd_);
}

bool RtspClient::send(const std::string& text) {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

RtspClient::Reply RtspClient::request(const std::string& method, const std::string& url, const std::string& extra) {
  std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + extra;
  if (keepSession_ && !session.empty()) req += "Session: " + session + "\r\n";
  req += "\r\n";
  if (!send(req)) return Reply{};
  return read();
}

RtspClient::Reply RtspClient::read() {
  Reply r;
  size_t end;
  for (;;) {
    // Media sent before the reply is skipped.
    while (in_.size() >= 4 && in_[0] == '$') {
      // The payload length is big-endian in bytes 2 and 3: 0x01 0x02 gives 258. The casts keep
      // bytes from 0x80 up from being sign-extended.
      const size_t len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
      if (in_.size() < 4 + len) break;
      in_.erase(0, 4 + len);
      ++packetsBeforeReply;
    }
    // A '$' still in front is a packet not yet complete; its payload could itself hold a blank
    // line, so the search for the reply's end waits for more bytes.
    if (!in_.empty() && in_[0] != '$' && (end = in_.find("\r\n\r\n")) != std::string::npos) break;
    if (!fill()) return r;
  }
  r.head = in_.substr(0, end + 4);
  size_t pos = r.head.find("\r\n");
  // end is where the last header's CRLF starts, so the scan stops once pos reaches it.
  while (pos != std::string::npos && pos + 2 < end + 2) {
    const size_t next = r.head.find("\r\n", pos + 2);
    const std::string line = r.head.substr(pos + 2, next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  // Without the header this converts an empty text to 0, and the body stays empty.
  const size_t clen = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
  while (in_.size() < end + 4 + clen)
    if (!fill()) return r;
  r.body = in_.substr(end + 4, clen);
  in_.erase(0, end + 4 + clen);
  // The status is set last, so a reply cut off within its body still returns -1.
  if (sscanf(r.head.c_str(), "RTSP/1.0 %d", &r.status) != 1) r.status = -1;
  const std::string s = r.header("Session");
  if (!s.empty()) session = s.substr(0, s.find(';'));
  return r;
}

std::vector<uint8_t> RtspClient::packet(uint8_t channel) {
  for (;;) {
    while (in_.size() < 4)
      if (!fill()) return {};
    if (in_[0] != '$') return {};
    const size_t len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
    while (in_.size() < 4 + len)
      if (!fill()) return {};
    std::vector<uint8_t> p(in_.begin() + 4, in_.begin() + 4 + static_cast<long>(len));
    const uint8_t ch = static_cast<uint8_t>(in_[1]);
    in_.erase(0, 4 + len);
    if (ch == channel) return p;
  }
}

bool RtspClient::closedByServer() {
  char tmp[4096];
  for (;;) {
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    // A reset counts as a close; a time-out does not.
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string RtspClient::takeBuffered() {
  std::string s;
  s.swap(in_);
  return s;
}

bool RtspClient::fill() {
  char b[65536];
  const ssize_t n = recv(fd_, b, sizeof b, 0);
  if (n <= 0) return false;
  in_.append(b, static_cast<size_t>(n));
  return true;
}

}  // namespace qeltest
