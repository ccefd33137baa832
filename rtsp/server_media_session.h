// A named stream the RTSP server offers: its session description (SDP, RFC
// 4566) and its subsessions (tracks "track1", "track2", ... in the order added).
#pragma once
#include <string>
#include <vector>

#include "rtsp/rtp_sink.h"

class ServerMediaSession;

class ServerMediaSubsession : public Medium {
 public:
  unsigned trackNumber() const { return fTrackNumber; }
  char const* trackId();
  ServerMediaSession* parentSession() const { return fParentSession; }

  // The media-level lines of the description ("m=" to "a=control:").
  virtual char const* sdpLines() = 0;

  // Stream set-up for one client. UDP: clientAddress (network order) and the
  // client's ports; TCP: tcp is the connection and the channel ids are used.
  // Fills the server's ports and the stream token; False when the stream cannot be made.
  virtual Boolean getStreamParameters(unsigned clientSessionId, netAddressBits clientAddress,
                                      Port const& clientRTPPort, Port const& clientRTCPPort,
                                      RTPInterleavedOutput* tcp, unsigned char rtpChannelId,
                                      unsigned char rtcpChannelId, Port& serverRTPPort, Port& serverRTCPPort,
                                      void*& streamToken) = 0;
  // Starts (or resumes) sending to the client; gives the RTP-Info values.
  virtual void startStream(unsigned clientSessionId, void* streamToken, TaskFunc* rtcpRRHandler,
                           void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp) = 0;
  virtual void pauseStream(unsigned clientSessionId, void* streamToken) = 0;
  // Ends the client's part of the stream and clears the token.
  virtual void deleteStream(unsigned clientSessionId, void*& streamToken) = 0;

 protected:
  explicit ServerMediaSubsession(UsageEnvironment& env) : Medium(env) {}
  ~ServerMediaSubsession() override;

 private:
  friend class ServerMediaSession;
  ServerMediaSession* fParentSession = nullptr;
  unsigned fTrackNumber = 0;
  char fTrackId[16] = {};
};

class ServerMediaSession : public Medium {
 public:
  static ServerMediaSession* createNew(UsageEnvironment& env, char const* streamName = nullptr,
                                       char const* info = nullptr, char const* description = nullptr,
                                       Boolean isSSM = False, char const* miscSDPLines = nullptr);

  char const* streamName() const { return fStreamName.c_str(); }
  // The whole description; null when a subsession has none. Free with delete[].
  // Each subsession's sdpLines is asked twice: once for the size, once for the text.
  char* generateSDPDescription();

  Boolean addSubsession(ServerMediaSubsession* subsession);
  unsigned numSubsessions() const { return static_cast<unsigned>(fSubsessions.size()); }
  ServerMediaSubsession* subsession(unsigned index) const { return fSubsessions[index]; }
  // The subsession whose track id is `trackId`, or null.
  ServerMediaSubsession* lookupSubsessionByTrackId(char const* trackId) const;
  void deleteAllSubsessions();

  unsigned referenceCount() const { return fReferenceCount; }
  void incrementReferenceCount() { ++fReferenceCount; }
  void decrementReferenceCount() {
    if (fReferenceCount > 0) --fReferenceCount;
  }
  Boolean& deleteWhenUnreferenced() { return fDeleteWhenUnreferenced; }
  Boolean isServerMediaSession() const override { return True; }

 protected:
  ServerMediaSession(UsageEnvironment& env, char const* streamName, char const* info, char const* description,
                     Boolean isSSM, char const* miscSDPLines);
  ~ServerMediaSession() override;

 private:
  std::string fStreamName, fInfo, fDescription, fMiscSDPLines;
  Boolean fIsSSM;
  std::vector<ServerMediaSubsession*> fSubsessions;
  unsigned fReferenceCount = 0;
  Boolean fDeleteWhenUnreferenced = False;
  struct timeval fCreationTime;
};

// Walks a session's subsessions in track order.
class ServerMediaSubsessionIterator {
 public:
  explicit ServerMediaSubsessionIterator(ServerMediaSession& session) : fSession(session) {}
  ServerMediaSubsession* next() {
    return fNext < fSession.numSubsessions() ? fSession.subsession(fNext++) : nullptr;
  }
  void reset() { fNext = 0; }

 private:
  ServerMediaSession& fSession;
  unsigned fNext = 0;
};
