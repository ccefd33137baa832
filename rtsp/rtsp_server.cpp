/*
 * Runs an RTSP server on a task scheduler: accepting, reading, closing and timeouts are all
 * callbacks that it registers there. Bytes from a client gather in its Connection,
 * handleConnectionEvent cuts them into requests and interleaved frames, and handleRequest picks
 * the handler that fills a Response, which goes back through the connection's output queue. Client
 * sessions live in a map of their own and name connections by number, so a session over UDP can
 * outlast the connection that set it up. Closing a connection is split in two: scheduleClose marks
 * it, and a later task deletes it, so code further up the call stack can still use the pointer.
 * Sessions must be deleted before the connection that carries their streams, and each holds a
 * reference on its media session until then.
 */
#include "rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rtsp/groupsock.h"
#include "rtsp/rtcp_instance.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/tcp_out_queue.h"
#include "rtsp/usage_environment.h"

// One client socket with its unparsed input and unsent output. The scheduler's callbacks and the
// streams set up over TCP hold raw pointers to it, so it is destroyed only after those are gone:
// see closeConnection and the server's destructor.
class RTSPServer::Connection final : public RTPInterleavedOutput {
 public:
  Connection(RTSPServer& server, uint64_t id, int fd, const sockaddr_in& peer)
      : fServer(server), fId(id), fFd(fd), fPeer(peer), fOut(kTcpQueueBytes) {}
  // The idle task carries a raw pointer to this object and must not fire after it is gone.
  ~Connection() { fServer.envir().taskScheduler().unscheduleDelayedTask(fIdleTask); }
  int fd() const { return fFd.get(); }

  // Tries the socket first and queues what it did not take. If 5000 framed bytes are due and the
  // socket accepts 3000, the other 2000 become one block, so the stream of frames continues
  // exactly where it broke off.
  bool sendInterleaved(uint8_t channel, const RTPPacketBatch& batch) override {
    if (fClosing) return false;
    int64_t now = fServer.envir().taskScheduler().monotonicNowUs();
    // A client that has not drained its queue for this long is given up. The close has to be
    // deferred, because it deletes the sessions streaming over this connection while one of their
    // streams is in the middle of sending.
    if (fOut.stalledFor(now) > static_cast<int64_t>(kStalledClientSeconds) * 1000000) {
      fServer.scheduleClose(this);
      return false;
    }
    // The interleaved frames, built once for every client on this channel.
    const std::vector<uint8_t>& framed = batch.framed(channel);
    // Stays 0 when older bytes are waiting: the batch must then go behind them whole, or it would
    // overtake them and break the framing.
    size_t written = 0;
    if (fOut.empty()) {
      // Nothing waits: straight from the frames, without a copy.
      ssize_t w = writeDirect(framed);
      if (w < 0) {
        fServer.scheduleClose(this);
        return false;
      }
      written = static_cast<size_t>(w);
      if (written == framed.size()) return true;
    }
    // What the socket did not take waits in the queue, as one block.
    std::vector<uint8_t> block(framed.begin() + static_cast<ptrdiff_t>(written), framed.end());
    // Taken before the push, as the socket's write watch changes only when the queue goes from
    // empty to filled.
    bool wasEmpty = fOut.empty();
    if (!fOut.pushMedia(std::move(block), now)) return false;
    if (wasEmpty) fServer.updateWriteWatch(this);
    return true;
  }
  // Writes the bytes without blocking: how many were written, or -1 on a
  // socket error.
  ssize_t writeDirect(const std::vector<uint8_t>& bytes) {
    size_t total = 0;
    while (total < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process.
      ssize_t w = send(fd(), bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        // A full socket buffer is no error: the count so far tells the caller where the unsent
        // rest begins.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return static_cast<ssize_t>(total);
        if (errno == EINTR) continue;
        return -1;
      }
      if (w == 0) break;
      total += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(total);
  }
  // Responses share the queue with the media instead of going straight to the socket, where they
  // could land inside an interleaved frame that is only partly written.
  void sendText(const std::string& text) {
    int64_t now = fServer.envir().taskScheduler().monotonicNowUs();
    fOut.pushControl(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now);
    flush();
  }
  // Runs after a response is queued and whenever the socket becomes writable. An error here marks
  // the connection as closing, so callers that go on using it check fClosing afterwards.
  void flush() {
    if (fOut.flush(fd(), fServer.envir().taskScheduler().monotonicNowUs()) < 0) {
      fServer.scheduleClose(this);
      return;
    }
    fServer.updateWriteWatch(this);
  }

  RTSPServer& fServer;
  // Sessions and fPendingCloses refer to the connection by this number, not by pointer, so a
  // reference that has outlived it finds nothing in the map.
  uint64_t fId;
  UniqueFd fFd;
  sockaddr_in fPeer;
  TcpOutQueue fOut;
  int64_t fLastRequest = 0;  // when the connection was made or last completed a request
  TaskToken fIdleTask = nullptr;
  // Holds fLen unconsumed bytes, starting at a message boundary whenever handleConnectionEvent
  // waits for more. Its size is also the upper limit for one request or one interleaved frame.
  char fBuf[kRequestBufferSize];
  size_t fLen = 0;
  // Mirrors whether SOCKET_WRITABLE is registered, so that updateWriteWatch calls the scheduler
  // only on a change.
  bool fWatchingWrite = false;
  // Set once by scheduleClose and not cleared again. From then on the connection takes no input or
  // media and waits for closePendingConnections.
  bool fClosing = false;
};

// One RTSP session, owned by fClientSessions under its id. It counts as one reference on sms from
// its creation in doSetup until deleteClientSession.
struct RTSPServer::ClientSession {
  struct Stream {
    ServerMediaSubsession* sub;
    // Filled in by getStreamParameters and handed back to the same subsession on each later call;
    // deleteStream ends its use.
    void* token;
  };
  RTSPServer* server;
  std::string id;
  // The number by which subsessions tell clients apart; the text id is used only in RTSP messages
  // and as the map key.
  unsigned numericId;
  ServerMediaSession* sms;
  std::vector<Stream> streams;
  uint64_t connId = 0;     // the connection that set it up
  bool played = false;     // PLAY has succeeded at least once
  uint64_t tcpConnId = 0;  // the connection carrying its interleaved streams (0: none)
  // Monotonic microseconds, renewed by noteLiveness and read by reclaimCheck.
  int64_t lastActivity = 0;
  TaskToken reclaimTask = nullptr;
};

// What a request handler decides. The status line, CSeq, Date and Content-Length are added by
// handleRequest, so handlers must not put them in headers.
struct RTSPServer::Response {
  int status = 200;
  std::string headers;  // extra header lines, each ending in CRLF
  std::string body;
  bool closeAfter = false;
};

namespace {
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 451: return "Parameter Not Understood";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "RTSP Version Not Supported";
    case 551: return "Option not supported";
    default: return "Error";
  }
}

// handleRequest skips the first six characters, the word Public, to make an Allow line from the
// same list, so the header name must stay at the front.
const char kPublic[] = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";

std::string dateHeader() {
  char buf[64];
  time_t t = time(nullptr);
  tm g;
  gmtime_r(&t, &g);
  strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &g);
  return buf;
}

// The address is expected in network byte order, as it goes into s_addr unconverted.
std::string ipText(netAddressBits a) {
  char buf[INET_ADDRSTRLEN];
  in_addr in;
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// Fills b from the system's random source; false when it cannot be read.
bool systemRandom(uint8_t* b, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(b + got, size - got, 0);
    // A signal may interrupt the call before any byte arrives; that is worth a retry, while other
    // failures lead to the device file below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == size) return true;
  UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  // Starts again from the first byte. If the device cannot be opened, the loop does not run, got
  // stays 0 and the function reports failure.
  for (got = 0; fd && got < size;) {
    ssize_t n = read(fd.get(), b + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == size;
}

// A session id is all it takes to stop a session from another connection:
// 64 bits from the system's random source, as 16 hex digits.
bool newSessionId(std::string& id) {
  uint8_t b[8];
  // There is no weaker substitute: without random bytes no id is made, and doSetup answers 503.
  if (!systemRandom(b, sizeof b)) return false;
  char buf[17];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in buf[16]. A byte of 10 becomes "0A", so the id is always 16 characters
  // long.
  for (size_t i = 0; i < sizeof b; ++i) snprintf(buf + 2 * i, 3, "%02X", b[i]);
  id = buf;
  return true;
}
}  // namespace

// Returns null with the reason in env's result message when the server cannot be set up.
RTSPServer* RTSPServer::createNew(UsageEnvironment& env, Port ourPort, UserAuthenticationDatabase* authDatabase,
                                  unsigned reclamationSeconds) {
  // A caller who passes a database expects clients to be checked, so it gets an error rather than
  // a server open to everyone.
  if (authDatabase != nullptr) {
    env.setResultMsg("RTSP authentication is not offered");
    return nullptr;
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    env.setResultErrMsg("unable to create the RTSP server socket: ");
    return nullptr;
  }
  int one = 1;
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(ourPort.num());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 20) != 0) {
    env.setResultErrMsg("unable to bind the RTSP server port: ");
    return nullptr;
  }
  socklen_t len = sizeof a;
  // For port 0 the system picks a free one; reading it back makes the URLs carry the real number.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return new RTSPServer(env, fd.release(), Port(ntohs(a.sin_port)), reclamationSeconds);
}

// Takes over the listening socket. From here on the scheduler holds a pointer to this object,
// which the destructor withdraws.
RTSPServer::RTSPServer(UsageEnvironment& env, int ourSocket, Port ourPort, unsigned reclamationSeconds)
    : Medium(env), fServerSocket(ourSocket), fOurPort(ourPort), fReclamationSeconds(reclamationSeconds) {
  env.taskScheduler().turnOnBackgroundReadHandling(fServerSocket.get(), incomingConnectionHandler, this);
}

// The order matters: client sessions go first, since their streams may point at connections and
// they hold references on media sessions; then the connections, and the media sessions last.
RTSPServer::~RTSPServer() {
  TaskScheduler& s = envir().taskScheduler();
  s.turnOffBackgroundReadHandling(fServerSocket.get());
  fServerSocket.reset();
  s.unscheduleDelayedTask(fCloseTask);
  while (!fClientSessions.empty()) deleteClientSession(fClientSessions.begin()->second.get());
  for (auto& c : fConnections) s.disableBackgroundHandling(c.second->fd());
  fConnections.clear();
  // The map is emptied before the first close, so the loop runs over a private copy and a lookup
  // during it finds no session that is about to vanish.
  auto sessions = std::move(fSessions);
  fSessions.clear();
  for (auto& e : sessions) Medium::close(e.second);
}

void RTSPServer::setMaxConnections(unsigned maxConnNum) {
  // Both 0 and anything above 8 give 8, while 5 stays 5. The same cap limits the number of client
  // sessions in doSetup.
  fMaxConnections = (maxConnNum == 0 || maxConnNum > 8) ? 8 : maxConnNum;
}

// A different session under the same name is removed first; its current clients may keep it alive,
// but new requests find the new one. Adding the same session twice changes nothing.
void RTSPServer::addServerMediaSession(ServerMediaSession* sms) {
  if (sms == nullptr) return;
  auto it = fSessions.find(sms->streamName());
  if (it != fSessions.end() && it->second != sms) removeServerMediaSession(it->second);
  fSessions[sms->streamName()] = sms;
}

ServerMediaSession* RTSPServer::lookupServerMediaSession(char const* streamName) {
  // Building a std::string from a null pointer is undefined, so null is looked up as an empty
  // name.
  auto it = fSessions.find(streamName ? streamName : "");
  return it == fSessions.end() ? nullptr : it->second;
}

// Hides the session from new requests at once. With clients still attached it is only flagged, and
// deleteClientSession closes it when the last of them leaves.
void RTSPServer::removeServerMediaSession(ServerMediaSession* sms) {
  if (sms == nullptr) return;
  auto it = fSessions.find(sms->streamName());
  // The name may by now belong to another session, which must stay listed.
  if (it != fSessions.end() && it->second == sms) fSessions.erase(it);
  if (sms->referenceCount() == 0) {
    Medium::close(sms);
  } else {
    sms->deleteWhenUnreferenced() = True;
  }
}

void RTSPServer::removeServerMediaSession(char const* streamName) {
  removeServerMediaSession(lookupServerMediaSession(streamName));
}

void RTSPServer::closeAllClientSessionsForServerMediaSession(ServerMediaSession* sms) {
  // Collected first, because deleteClientSession erases from the map that the loop is walking.
  std::vector<ClientSession*> victims;
  for (auto& e : fClientSessions) {
    if (e.second->sms == sms) victims.push_back(e.second.get());
  }
  for (auto* s : victims) deleteClientSession(s);
}

// Unlike removeServerMediaSession, this also cuts off the clients that are using the stream.
void RTSPServer::deleteServerMediaSession(ServerMediaSession* sms) {
  if (sms == nullptr) return;
  closeAllClientSessionsForServerMediaSession(sms);
  removeServerMediaSession(sms);
}

void RTSPServer::deleteServerMediaSession(char const* streamName) {
  deleteServerMediaSession(lookupServerMediaSession(streamName));
}

char* RTSPServer::rtspURLPrefix(int clientSocket) const {
  std::string url = "rtsp://" + ipText(ourIPAddress(clientSocket));
  if (fOurPort.num() != 554) url += ":" + std::to_string(fOurPort.num());
  url += "/";
  char* out = new char[url.size() + 1];
  memcpy(out, url.c_str(), url.size() + 1);
  return out;
}

// Null for a null session; otherwise the caller frees the result with delete[].
char* RTSPServer::rtspURL(ServerMediaSession const* sms, int clientSocket) const {
  if (sms == nullptr) return nullptr;
  char* prefix = rtspURLPrefix(clientSocket);
  std::string url = std::string(prefix) + sms->streamName();
  delete[] prefix;
  char* out = new char[url.size() + 1];
  memcpy(out, url.c_str(), url.size() + 1);
  return out;
}

// ---- connections ----

void RTSPServer::incomingConnectionHandler(void* clientData, int) {
  static_cast<RTSPServer*>(clientData)->acceptConnection();
}

void RTSPServer::acceptConnection() {
  // Takes all waiting connections in one go. The listening socket does not block, so an empty
  // backlog makes accept4 fail, and that ends the loop.
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(accept4(fServerSocket.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    if (fConnections.size() >= fMaxConnections || peer.sin_family != AF_INET) {
      continue;  // over the cap: refused at once
    }
    int one = 1;
    // Without this, a short response or the tail of a frame could be held back until the client
    // acknowledges earlier data.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sndbuf = kTcpSendBufferBytes;
    // Limits how much can pile up in the kernel for a slow client; what the socket refuses goes to
    // fOut, whose stall time sendInterleaved checks.
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    uint64_t id = fNextConnId++;
    // Read before release() empties the holder, since the registration below still needs the
    // number.
    const int raw = fd.get();
    auto c = std::make_unique<Connection>(*this, id, fd.release(), peer);
    envir().taskScheduler().setBackgroundHandling(raw, SOCKET_READABLE, connectionHandler, c.get());
    c->fLastRequest = envir().taskScheduler().monotonicNowUs();
    if (fIdleSeconds > 0) scheduleIdleCheck(c.get(), static_cast<int64_t>(fIdleSeconds) * 1000000);
    // Moving the unique_ptr leaves the object where it is, so the pointers given to the scheduler
    // above stay valid.
    fConnections.emplace(id, std::move(c));
  }
}

// Asks for writable events only while bytes wait: an idle socket is nearly always writable and
// would keep waking the loop for nothing.
void RTSPServer::updateWriteWatch(Connection* c) {
  bool want = !c->fOut.empty();
  // A closing connection has been taken off the scheduler already and must not be registered
  // again.
  if (want == c->fWatchingWrite || c->fClosing) return;
  c->fWatchingWrite = want;
  envir().taskScheduler().setBackgroundHandling(c->fd(), SOCKET_READABLE | (want ? SOCKET_WRITABLE : 0),
                                                connectionHandler, c);
}

// May be called from inside the connection's own methods, because it deletes nothing. Repeated
// calls have no effect, so an id is queued once.
void RTSPServer::scheduleClose(Connection* c) {
  if (c->fClosing) return;
  c->fClosing = true;
  envir().taskScheduler().disableBackgroundHandling(c->fd());
  fPendingCloses.push_back(c->fId);
  // One task serves all the closes that are requested before it runs.
  if (fCloseTask == nullptr) fCloseTask = envir().taskScheduler().scheduleDelayedTask(0, closePendingConnections, this);
}

void RTSPServer::closePendingConnections(void* clientData) {
  auto* self = static_cast<RTSPServer*>(clientData);
  self->fCloseTask = nullptr;
  // The list is taken over and the task token cleared first, so a close requested during the loop
  // goes on a fresh list with a fresh task.
  auto ids = std::move(self->fPendingCloses);
  self->fPendingCloses.clear();
  for (uint64_t id : ids) self->closeConnection(id);
}

void RTSPServer::closeConnection(uint64_t connId) {
  auto it = fConnections.find(connId);
  if (it == fConnections.end()) return;
  // Sessions whose streams run over this connection end with it, and so do
  // those it set up and never played: nobody else can be using them.
  std::vector<ClientSession*> victims;
  for (auto& e : fClientSessions) {
    const ClientSession& s = *e.second;
    // A session that plays over UDP survives here and ends by TEARDOWN or by reclaimCheck, while
    // one that was set up on this connection and not yet played goes with it.
    if (s.tcpConnId == connId || (s.connId == connId && !s.played)) victims.push_back(e.second.get());
  }
  // Must come before the erase below, as interleaved streams were given a pointer to the
  // connection.
  for (auto* s : victims) deleteClientSession(s);
  envir().taskScheduler().disableBackgroundHandling(it->second->fd());
  fConnections.erase(it);
}

// Counts sessions that the connection set up as well as those it carries, so a client playing over
// UDP may stay silent on RTSP without losing its connection.
bool RTSPServer::holdsSession(const Connection* c) const {
  for (const auto& e : fClientSessions) {
    if (e.second->connId == c->fId || e.second->tcpConnId == c->fId) return true;
  }
  return false;
}

void RTSPServer::scheduleIdleCheck(Connection* c, int64_t delayUs) {
  envir().taskScheduler().rescheduleDelayedTask(c->fIdleTask, delayUs, idleCheck, c);
}

// A connection that holds no session and has completed no request for the
// idle time is closed, so that silent connections cannot fill the cap.
void RTSPServer::idleCheck(void* clientData) {
  auto* c = static_cast<Connection*>(clientData);
  // This task has fired, so its token must not be cancelled or replaced later.
  c->fIdleTask = nullptr;
  RTSPServer& self = c->fServer;
  if (c->fClosing || self.fIdleSeconds == 0) return;
  const int64_t limit = static_cast<int64_t>(self.fIdleSeconds) * 1000000;
  const int64_t idle = self.envir().taskScheduler().monotonicNowUs() - c->fLastRequest;
  // As long as a session is held, the check just repeats after a full period, however long ago the
  // last request was.
  if (self.holdsSession(c)) {
    self.scheduleIdleCheck(c, limit);
  } else if (idle >= limit) {
    self.envir() << "RTSP: closing a connection that has held no session and completed no request for "
                 << self.fIdleSeconds << " s\n";
    self.scheduleClose(c);
  } else {
    // Requests do not move the timer; it works out the rest when it fires. With a limit of 60 s
    // and a last request 45 s ago, it looks again in 15 s.
    self.scheduleIdleCheck(c, limit - idle);
  }
}

// The reason goes only to the log; the client sees the status and its standard phrase.
void RTSPServer::refuse(Response& r, Refusal status, const char* why) {
  r.status = status;
  envir() << "RTSP: " << static_cast<int>(status) << " " << reasonPhrase(status) << ": " << why << "\n";
}

void RTSPServer::connectionHandler(void* clientData, int mask) {
  auto* c = static_cast<Connection*>(clientData);
  c->fServer.handleConnectionEvent(c, mask);
}

void RTSPServer::handleConnectionEvent(Connection* c, int mask) {
  if (c->fClosing) return;
  if (mask & SOCKET_WRITABLE) {
    c->flush();
    // The flush may have hit a socket error and scheduled the close.
    if (c->fClosing) return;
  }
  if ((mask & SOCKET_READABLE) == 0) return;
  // There is room here each time: a full buffer that yields no complete message has been answered
  // with 413 and closed, and otherwise the consumed bytes were moved out. A length of 0 would
  // return 0 and look like a hang-up.
  ssize_t n = recv(c->fd(), c->fBuf + c->fLen, sizeof c->fBuf - c->fLen, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    scheduleClose(c);
    return;
  }
  if (n < 0) return;
  c->fLen += static_cast<size_t>(n);

  size_t pos = 0;
  // Handling a request can schedule a close, after which the remaining bytes no longer matter.
  while (pos < c->fLen && !c->fClosing) {
    const char* p = c->fBuf + pos;
    size_t left = c->fLen - pos;
    if (p[0] == '$') {
      // An interleaved frame from the client (its RTCP): a sign of life.
      if (left < 4) break;
      // The length field is big-endian and leaves out the four header bytes: 0x00 0x1C means 28
      // bytes of payload and a frame of 32.
      size_t frameLen = 4 + ((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
      // Such a frame could not become complete in this buffer, and waiting for it would block the
      // connection for good.
      if (frameLen > sizeof c->fBuf) {
        scheduleClose(c);
        return;
      }
      if (left < frameLen) break;
      if (RTCPInstance::isRTCP(reinterpret_cast<const uint8_t*>(p) + 4, frameLen - 4)) {
        // The channel is not compared, so one report keeps alive all sessions that stream over
        // this connection.
        for (auto& e : fClientSessions) {
          if (e.second->tcpConnId == c->fId) noteLiveness(e.second.get());
        }
      }
      pos += frameLen;
      continue;
    }
    RTSPRequest req;
    size_t consumed = 0;
    RTSPParseResult r = parseRTSPRequest(p, left, sizeof c->fBuf, kMaxRequestHeaders, req, consumed);
    if (r == RTSPParseResult::kIncomplete) {
      // A request that starts at the buffer's beginning and fills it has no room left to finish.
      // With pos above 0, the move at the end makes room and reading continues.
      if (pos == 0 && left == sizeof c->fBuf) r = RTSPParseResult::kTooLarge;
      else break;
    }
    if (r != RTSPParseResult::kComplete) {
      // The stream cannot be resynchronised: answer and close.
      int status = kBadRequest;
      if (r == RTSPParseResult::kTooLarge) {
        status = 413;
        envir() << "RTSP: 413 " << reasonPhrase(413) << ": the request does not fit the read buffer\n";
      } else {
        envir() << "RTSP: 400 " << reasonPhrase(400) << ": the request cannot be parsed\n";
      }
      std::string text = "RTSP/1.0 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
      // Echo the CSeq when one can be found in what arrived.
      std::string head(p, left);
      size_t cs = head.find("\nCSeq:");
      if (cs == std::string::npos) cs = head.find("\ncseq:");
      if (cs != std::string::npos) {
        // The search text is six characters long, so the value starts at cs + 6. "\nCSeq: 12\r" is
        // echoed as "CSeq: 12"; a value with no line end yet, or a very long one, is left out.
        size_t e = head.find_first_of("\r\n", cs + 6);
        if (e != std::string::npos && e - cs < 32) text += "CSeq:" + head.substr(cs + 6, e - cs - 6) + "\r\n";
      }
      text += dateHeader() + "Connection: close\r\n\r\n";
      c->sendText(text);
      scheduleClose(c);
      return;
    }
    // Only a completed request counts against the idle limit, so sending a request byte by byte
    // does not hold a connection open.
    c->fLastRequest = envir().taskScheduler().monotonicNowUs();
    handleRequest(c, req);
    // The connection still exists even if its response could not be sent, because the deletion
    // waits for a task.
    pos += consumed;
  }
  if (pos > 0 && !c->fClosing) {
    // Keeps the start of an unfinished message. With 300 bytes read and 200 consumed, the last 100
    // move to the front; the areas may overlap, hence memmove.
    memmove(c->fBuf, c->fBuf + pos, c->fLen - pos);
    c->fLen -= pos;
  }
}

// ---- client sessions ----

void RTSPServer::noteLiveness(ClientSession* s) { s->lastActivity = envir().taskScheduler().monotonicNowUs(); }

// Given to startStream together with the session, so the session has to outlive its streams;
// deleteClientSession keeps to that order.
void RTSPServer::livenessHandler(void* clientData) {
  auto* s = static_cast<ClientSession*>(clientData);
  s->server->noteLiveness(s);
}

// Signs of life only renew a time stamp; the timer compares when it fires. With a limit of 65 s
// and activity 40 s ago, it comes back in 25 s.
void RTSPServer::reclaimCheck(void* clientData) {
  auto* s = static_cast<ClientSession*>(clientData);
  s->reclaimTask = nullptr;
  RTSPServer* self = s->server;
  TaskScheduler& sch = self->envir().taskScheduler();
  int64_t limit = static_cast<int64_t>(self->fReclamationSeconds) * 1000000;
  int64_t idle = sch.monotonicNowUs() - s->lastActivity;
  if (idle >= limit) {
    self->deleteClientSession(s);
    return;
  }
  s->reclaimTask = sch.scheduleDelayedTask(limit - idle, reclaimCheck, s);
}

// The timer and the streams go first, since both carry a pointer to the session, which the erase
// frees. The caller must not use it afterwards.
void RTSPServer::deleteClientSession(ClientSession* s) {
  envir().taskScheduler().unscheduleDelayedTask(s->reclaimTask);
  for (auto& st : s->streams) st.sub->deleteStream(s->numericId, st.token);
  s->streams.clear();
  // Copied out because the session is gone after the erase.
  ServerMediaSession* sms = s->sms;
  std::string id = s->id;
  fClientSessions.erase(id);
  if (sms != nullptr) {
    sms->decrementReferenceCount();
    // The last client of a session that was removed while in use closes it here.
    if (sms->referenceCount() == 0 && sms->deleteWhenUnreferenced()) {
      auto it = fSessions.find(sms->streamName());
      if (it != fSessions.end() && it->second == sms) fSessions.erase(it);
      Medium::close(sms);
    }
  }
}

RTSPServer::ClientSession* RTSPServer::findSession(const std::string* header) {
  if (header == nullptr) return nullptr;
  // Drops parameters after the id: "1A2B;timeout=65" becomes "1A2B". Without a semicolon the whole
  // value is taken.
  std::string id = header->substr(0, header->find(';'));
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  auto it = fClientSessions.find(id);
  return it == fClientSessions.end() ? nullptr : it->second.get();
}

// Tries the whole path as a stream name, then splits off the last part as a track id.
// "cam/main/track1" can thus mean that track of stream "cam/main". A null sub on success means the
// whole stream; on failure both results are null.
bool RTSPServer::lookup(const std::string& path, ServerMediaSession*& sms, ServerMediaSubsession*& sub) {
  sms = nullptr;
  sub = nullptr;
  auto it = fSessions.find(path);
  if (it != fSessions.end()) {
    sms = it->second;
    return true;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  it = fSessions.find(path.substr(0, slash));
  if (it == fSessions.end()) return false;
  sub = it->second->lookupSubsessionByTrackId(path.substr(slash + 1).c_str());
  if (sub == nullptr) return false;
  sms = it->second;
  return true;
}

// ---- requests ----

void RTSPServer::handleRequest(Connection* c, const RTSPRequest& req) {
  Response r;
  const std::string* cseq = req.header("CSeq");
  const std::string& m = req.method;
  // Checked before anything else, as a response without the number cannot be matched to its
  // request.
  if (cseq == nullptr) {
    refuse(r, kBadRequest, "the request has no CSeq");
  } else if (req.version != "RTSP/1.0") {
    r.status = 505;
  } else if (const std::string* require = req.header("Require")) {
    // No option is supported, so any Require is refused and its value handed back in Unsupported.
    r.status = 551;
    r.headers = "Unsupported: " + *require + "\r\n";
  } else if (m == "OPTIONS") {
    r.headers = kPublic;
  } else if (m == "DESCRIBE") {
    doDescribe(c, req, r);
  } else if (m == "SETUP") {
    doSetup(c, req, r);
  } else if (m == "PLAY" || m == "PAUSE") {
    doPlayPause(req, r, m == "PLAY");
  } else if (m == "TEARDOWN") {
    doTeardown(req, r);
  } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
    doParameter(req, r, m == "SET_PARAMETER");
  } else if (m == "ANNOUNCE" || m == "RECORD" || m == "REDIRECT") {
    r.status = 405;
    // kPublic + 6 begins at the colon, which gives "Allow: OPTIONS, ..." with the same methods.
    r.headers = std::string("Allow") + (kPublic + 6);
  } else {
    r.status = 501;
    r.headers = kPublic;
  }
  std::string text = "RTSP/1.0 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  if (cseq != nullptr) text += "CSeq: " + *cseq + "\r\n";
  text += dateHeader();
  text += r.headers;
  if (!r.body.empty()) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  text += "\r\n";
  text += r.body;
  c->sendText(text);
}

// Describes whole streams; the URL of a single track is answered with 404.
void RTSPServer::doDescribe(Connection* c, const RTSPRequest& req, Response& r) {
  std::string path, hostPort;
  ServerMediaSession* sms;
  ServerMediaSubsession* sub;
  if (!rtspUrlPath(req.url, path, &hostPort)) {
    refuse(r, kBadRequest, "DESCRIBE of a URL that is no rtsp:// URL or path");
    return;
  }
  if (!lookup(path, sms, sub) || sub != nullptr) {
    refuse(r, kNotFound, "DESCRIBE of no stream served here");
    return;
  }
  char* sdp = sms->generateSDPDescription();
  if (sdp == nullptr) {
    refuse(r, kServiceUnavailable, "the stream's description cannot be made");
    return;
  }
  r.body = sdp;
  delete[] sdp;
  // Repeats the host the client used, which may differ from the local address; a URL with no host
  // gets the address of this socket. The final slash makes a relative "track1" resolve to
  // ".../cam/track1", the form that lookup splits.
  if (hostPort.empty()) {
    char* prefix = rtspURLPrefix(c->fd());
    r.headers = std::string("Content-Base: ") + prefix + sms->streamName() + "/\r\n";
    delete[] prefix;
  } else {
    r.headers = "Content-Base: rtsp://" + hostPort + "/" + sms->streamName() + "/\r\n";
  }
  r.headers += "Content-Type: application/sdp\r\n";
}

// Checks the URL, transport and session first, so that most refusals leave nothing to undo. Only
// then is a session created, if the request names none, and the track's stream set up in it.
void RTSPServer::doSetup(Connection* c, const RTSPRequest& req, Response& r) {
  std::string path;
  ServerMediaSession* sms;
  ServerMediaSubsession* sub;
  if (!rtspUrlPath(req.url, path, nullptr)) {
    refuse(r, kBadRequest, "SETUP of a URL that is no rtsp:// URL or path");
    return;
  }
  if (!lookup(path, sms, sub)) {
    refuse(r, kNotFound, "SETUP of no stream or track served here");
    return;
  }
  if (sub == nullptr) {
    if (sms->numSubsessions() == 0) {
      refuse(r, kNotFound, "SETUP of a stream without tracks");
      return;
    }
    if (sms->numSubsessions() != 1) {
      refuse(r, kAggregateNotAllowed, "SETUP of a whole stream of several tracks");
      return;
    }
    // With a single track there is no doubt which one is meant, so the stream's own URL will do.
    sub = sms->subsession(0);
  }
  const std::string* transportHeader = req.header("Transport");
  RTSPTransport t;
  if (transportHeader == nullptr || !parseTransportHeader(*transportHeader, t)) {
    refuse(r, kUnsupportedTransport, "SETUP without a transport served here (unicast UDP or interleaved TCP)");
    return;
  }
  ClientSession* s = nullptr;
  const std::string* sessionHeader = req.header("Session");
  if (sessionHeader != nullptr) {
    s = findSession(sessionHeader);
    if (s == nullptr) {
      refuse(r, kSessionNotFound, "SETUP in an unknown session");
      return;
    }
    if (s->sms != sms) {
      refuse(r, kAggregateNotAllowed, "SETUP of a track of another stream in the session");
      return;
    }
    // A session records just one carrying connection, and closeConnection relies on that to end
    // it.
    if (t.tcp && s->tcpConnId != 0 && s->tcpConnId != c->fId) {
      refuse(r, kUnsupportedTransport, "interleaved streams of one session must share one connection");
      return;
    }
  } else if (fClientSessions.size() >= fMaxConnections) {
    refuse(r, kNotEnoughBandwidth, "every client session is taken");
    return;
  } else {
    unsigned held = 0;
    // Each match adds 1. For a stream of two tracks, a client may open one session per track, but
    // a third on the same connection is refused.
    for (const auto& e : fClientSessions) held += e.second->connId == c->fId && e.second->sms == sms;
    if (held >= sms->numSubsessions()) {
      refuse(r, kNotEnoughBandwidth, "the connection already holds as many sessions as the stream has tracks");
      return;
    }
  }
  bool created = false;
  if (s == nullptr) {
    auto ns = std::make_unique<ClientSession>();
    ns->server = this;
    do {
      if (!newSessionId(ns->id)) {
        refuse(r, kServiceUnavailable, "the system's random source cannot be read for a session id");
        return;
      }
    } while (fClientSessions.count(ns->id) != 0);
    ns->connId = c->fId;
    ns->numericId = fNextClientSessionId++;
    // After a wrap the counter skips 0, which is the unset id of an RTPDestination.
    if (fNextClientSessionId == 0) fNextClientSessionId = 1;
    ns->sms = sms;
    s = ns.get();
    fClientSessions.emplace(s->id, std::move(ns));
    // Balanced by deleteClientSession, so a failure from here on must go through it rather than
    // just erase the entry.
    sms->incrementReferenceCount();
    noteLiveness(s);
    if (fReclamationSeconds > 0) {
      s->reclaimTask = envir().taskScheduler().scheduleDelayedTask(
          static_cast<int64_t>(fReclamationSeconds) * 1000000, reclaimCheck, s);
    }
    created = true;
  }
  noteLiveness(s);
  // Setting a track up again replaces its earlier transport.
  for (size_t i = 0; i < s->streams.size(); ++i) {
    if (s->streams[i].sub == sub) {
      // The earlier stream is ended before the new one is requested. If the new one then fails, an
      // existing session remains without this track.
      sub->deleteStream(s->numericId, s->streams[i].token);
      s->streams.erase(s->streams.begin() + static_cast<long>(i));
      break;
    }
  }
  if (t.tcp && !t.haveChannels) {
    // For a client that names no channels, the number of streams already in the session decides:
    // the first track gets 0 and 1, the second 2 and 3.
    t.rtpChannel = static_cast<uint8_t>(2 * s->streams.size());
    t.rtcpChannel = static_cast<uint8_t>(t.rtpChannel + 1);
  }
  Port serverRTP, serverRTCP;
  void* token = nullptr;
  // UDP goes only to the address the request came from.
  netAddressBits peer = c->fPeer.sin_addr.s_addr;
  // With TCP the stream receives this connection as its output, with UDP null. The call fills in
  // the server's ports and the token that later calls need.
  if (!sub->getStreamParameters(s->numericId, peer, Port(t.clientRTPPort), Port(t.clientRTCPPort),
                                t.tcp ? c : nullptr, t.rtpChannel, t.rtcpChannel, serverRTP, serverRTCP, token)) {
    // Only a session made by this request is undone; one that existed before may have other tracks
    // playing.
    if (created) deleteClientSession(s);
    refuse(r, kServiceUnavailable, "the track's stream cannot be set up");
    return;
  }
  s->streams.push_back(ClientSession::Stream{sub, token});
  // Set after success only, since it ties the session's life to this connection.
  if (t.tcp) s->tcpConnId = c->fId;

  std::string dst = ipText(peer), src = ipText(ourIPAddress(c->fd()));
  char buf[256];
  if (t.tcp) {
    snprintf(buf, sizeof buf, "Transport: RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%u-%u\r\n",
             dst.c_str(), src.c_str(), t.rtpChannel, t.rtcpChannel);
  } else {
    snprintf(buf, sizeof buf,
             "Transport: RTP/AVP;unicast;destination=%s;source=%s;client_port=%u-%u;server_port=%u-%u\r\n",
             dst.c_str(), src.c_str(), t.clientRTPPort, t.clientRTCPPort, serverRTP.num(), serverRTCP.num());
  }
  r.headers = buf;
  r.headers += "Session: " + s->id;
  // Tells the client how often it must show itself. With 0 no reclaim task runs, so no limit is
  // announced.
  if (fReclamationSeconds > 0) r.headers += ";timeout=" + std::to_string(fReclamationSeconds);
  r.headers += "\r\n";
}

// The Session header decides what is acted on; the URL can narrow that to one track.
void RTSPServer::doPlayPause(const RTSPRequest& req, Response& r, bool play) {
  ClientSession* s = findSession(req.header("Session"));
  if (s == nullptr) {
    refuse(r, kSessionNotFound, play ? "PLAY of an unknown session" : "PAUSE of an unknown session");
    return;
  }
  noteLiveness(s);
  std::string path, hostPort;
  ServerMediaSession* sms;
  ServerMediaSubsession* sub = nullptr;
  // Only a URL that names a different known stream is refused. One that matches nothing leaves sub
  // null, and the request applies to all tracks.
  if (rtspUrlPath(req.url, path, &hostPort) && lookup(path, sms, sub) && sms != s->sms) {
    refuse(r, kAggregateNotAllowed, "PLAY or PAUSE of another stream than the session's");
    return;
  }
  // Possible when a repeated SETUP removed the only stream and could not set up the new one.
  if (s->streams.empty()) {
    r.status = 455;
    return;
  }
  std::string rtpInfo;
  for (auto& st : s->streams) {
    if (sub != nullptr && st.sub != sub) continue;
    if (!play) {
      st.sub->pauseStream(s->numericId, st.token);
      continue;
    }
    unsigned short seq = 0;
    unsigned ts = 0;
    // Returns the sequence number and timestamp that RTP-Info announces, and registers the session
    // to be marked alive by the client's reports.
    st.sub->startStream(s->numericId, st.token, livenessHandler, s, seq, ts);
    std::string base = hostPort.empty() ? "" : "rtsp://" + hostPort + "/";
    if (!rtpInfo.empty()) rtpInfo += ",";
    rtpInfo += "url=" + base + s->sms->streamName() + "/" + st.sub->trackId() + ";seq=" + std::to_string(seq) +
               ";rtptime=" + std::to_string(ts);
  }
  if (play) {
    // From now on a UDP session is kept when the connection that set it up closes.
    s->played = true;
    r.headers = "Range: npt=0.000-\r\n";
    if (!rtpInfo.empty()) r.headers += "RTP-Info: " + rtpInfo + "\r\n";
  }
  r.headers += "Session: " + s->id + "\r\n";
}

void RTSPServer::doTeardown(const RTSPRequest& req, Response& r) {
  ClientSession* s = findSession(req.header("Session"));
  if (s == nullptr) {
    refuse(r, kSessionNotFound, "TEARDOWN of an unknown session");
    return;
  }
  std::string path;
  ServerMediaSession* sms;
  ServerMediaSubsession* sub = nullptr;
  // A track's URL ends the whole session when no more than one stream is left, so no empty session
  // stays behind.
  if (rtspUrlPath(req.url, path, nullptr) && lookup(path, sms, sub) && sub != nullptr && s->streams.size() > 1) {
    // One track of several: end only that one.
    for (size_t i = 0; i < s->streams.size(); ++i) {
      if (s->streams[i].sub != sub) continue;
      sub->deleteStream(s->numericId, s->streams[i].token);
      s->streams.erase(s->streams.begin() + static_cast<long>(i));
      break;
    }
    noteLiveness(s);
    return;
  }
  // The session is freed here, so nothing after this may touch it.
  deleteClientSession(s);
}

// The Session header is optional: without one there is no session to renew, but the request still
// counts as activity of the connection.
void RTSPServer::doParameter(const RTSPRequest& req, Response& r, bool set) {
  const std::string* sessionHeader = req.header("Session");
  if (sessionHeader != nullptr) {
    ClientSession* s = findSession(sessionHeader);
    if (s == nullptr) {
      refuse(r, kSessionNotFound, "GET_PARAMETER or SET_PARAMETER in an unknown session");
      return;
    }
    noteLiveness(s);  // the usual keep-alive
    r.headers = "Session: " + s->id + "\r\n";
  }
  // No parameter is known: an empty request is a keep-alive, anything else is not understood.
  if (set && !req.body.empty()) r.status = 451;
}
