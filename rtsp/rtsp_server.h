// The RTSP 1.0 server (RFC 2326): listens on one TCP port, serves the named
// ServerMediaSessions to clients with OPTIONS, DESCRIBE, SETUP (UDP unicast or
// interleaved on the RTSP connection), PLAY, PAUSE, TEARDOWN, GET_PARAMETER
// and SET_PARAMETER. Client sessions not heard from (request or RTCP) for the
// reclamation time are ended. Connections and sessions are capped; a
// connection that holds no session and completes no request for the idle time
// is closed, and so are the sessions it set up but never played; an
// interleaved client that stops reading loses whole frames and is
// disconnected once it has taken no frame for kStalledClientSeconds.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "rtsp/server_media_session.h"

// Authentication is not offered: createNew refuses a database.
class UserAuthenticationDatabase;
struct RTSPRequest;

class RTSPServer : public Medium {
 public:
  static RTSPServer* createNew(UsageEnvironment& env, Port ourPort = 554,
                               UserAuthenticationDatabase* authDatabase = nullptr,
                               unsigned reclamationSeconds = 65);

  void addServerMediaSession(ServerMediaSession* serverMediaSession);
  virtual ServerMediaSession* lookupServerMediaSession(char const* streamName);
  // Takes the session out of the table; it is closed now, or when its last client leaves.
  void removeServerMediaSession(ServerMediaSession* serverMediaSession);
  void removeServerMediaSession(char const* streamName);
  void closeAllClientSessionsForServerMediaSession(ServerMediaSession* serverMediaSession);
  // Ends the session's clients, then removes it.
  void deleteServerMediaSession(ServerMediaSession* serverMediaSession);
  void deleteServerMediaSession(char const* streamName);

  // "rtsp://<address>:<port>/<stream name>" (":<port>" left out for 554); free with delete[].
  // The address is that of clientSocket's local end when given, else ourIPAddress().
  char* rtspURL(ServerMediaSession const* serverMediaSession, int clientSocket = -1) const;
  char* rtspURLPrefix(int clientSocket = -1) const;
  Port ourPort() const { return fOurPort; }
  Boolean isRTSPServer() const override { return True; }

  // The cap on connections and on client sessions: maxConnNum, or 8 when it
  // is 0 or above 8 (the default).
  void setMaxConnections(unsigned maxConnNum);
  unsigned numClientConnections() const { return static_cast<unsigned>(fConnections.size()); }
  unsigned numClientSessions() const { return static_cast<unsigned>(fClientSessions.size()); }
  // How long a connection may hold no session without completing a request
  // before it is closed (0: never).
  void setIdleConnectionSeconds(unsigned seconds) { fIdleSeconds = seconds; }

  static constexpr unsigned kRequestBufferSize = 8192;  // largest request accepted
  static constexpr unsigned kMaxRequestHeaders = 64;
  static constexpr size_t kTcpQueueBytes = 2u << 20;    // per interleaved connection
  static constexpr unsigned kStalledClientSeconds = 10;
  static constexpr unsigned kIdleConnectionSeconds = 10;
  // The kernel's send buffer of an interleaved connection: kept small, so that
  // a client that stops reading shows in our own queue soon.
  static constexpr int kTcpSendBufferBytes = 256 * 1024;

  // The refusals the server answers with.
  enum Refusal : int {
    kBadRequest = 400,
    kNotFound = 404,
    kNotEnoughBandwidth = 453,
    kSessionNotFound = 454,
    kAggregateNotAllowed = 459,
    kUnsupportedTransport = 461,
    kServiceUnavailable = 503,
  };

 protected:
  RTSPServer(UsageEnvironment& env, int ourSocket, Port ourPort, unsigned reclamationSeconds);
  ~RTSPServer() override;

 private:
  class Connection;
  struct ClientSession;
  struct Response;
  friend class Connection;

  static void incomingConnectionHandler(void* clientData, int mask);
  static void connectionHandler(void* clientData, int mask);
  static void closePendingConnections(void* clientData);
  static void livenessHandler(void* clientData);
  static void reclaimCheck(void* clientData);
  static void idleCheck(void* clientData);

  void acceptConnection();
  void handleConnectionEvent(Connection* c, int mask);
  void handleRequest(Connection* c, const RTSPRequest& req);
  void closeConnection(uint64_t connId);
  void scheduleClose(Connection* c);
  void deleteClientSession(ClientSession* s);
  void noteLiveness(ClientSession* s);
  ClientSession* findSession(const std::string* header);
  bool lookup(const std::string& path, ServerMediaSession*& sms, ServerMediaSubsession*& sub);
  void updateWriteWatch(Connection* c);
  bool holdsSession(const Connection* c) const;
  void scheduleIdleCheck(Connection* c, int64_t delayUs);
  // Sets the status and logs why the request was refused.
  void refuse(Response& r, Refusal status, const char* why);

  void doDescribe(Connection* c, const RTSPRequest& req, Response& r);
  void doSetup(Connection* c, const RTSPRequest& req, Response& r);
  void doPlayPause(const RTSPRequest& req, Response& r, bool play);
  void doTeardown(const RTSPRequest& req, Response& r);
  void doParameter(const RTSPRequest& req, Response& r, bool set);

  UniqueFd fServerSocket;
  Port fOurPort;
  unsigned fReclamationSeconds;
  unsigned fMaxConnections = 8;
  unsigned fIdleSeconds = kIdleConnectionSeconds;
  std::map<std::string, ServerMediaSession*> fSessions;
  std::map<uint64_t, std::unique_ptr<Connection>> fConnections;
  std::map<std::string, std::unique_ptr<ClientSession>> fClientSessions;
  std::vector<uint64_t> fPendingCloses;
  TaskToken fCloseTask = nullptr;
  uint64_t fNextConnId = 1;
  unsigned fNextClientSessionId = 1;
};
