/*
 * Serves RTP streams to clients over UDP or interleaved TCP and describes them in SDP. sdpLines
 * builds the description from a throwaway source and sink. getStreamParameters makes or reuses a
 * StreamState and hands it out as the opaque token that startStream, pauseStream and deleteStream
 * take back. Starting fixes the sequence number and timestamp for the response, then leaves the
 * media to an event loop task. The state is counted per setup and closed when the count returns to
 * zero.
 */
#include "rtsp/on_demand_server_media_subsession.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rtsp/usage_environment.h"

// Holds what one stream owns; its address is the stream token. refCount rises with each successful
// getStreamParameters and falls in deleteStream, and startTask is set while startMedia waits to
// run.
struct OnDemandServerMediaSubsession::StreamState {
  FramedSource* source = nullptr;
  RTPSink* sink = nullptr;
  RTCPInstance* rtcp = nullptr;
  Groupsock* rtpGS = nullptr;
  Groupsock* rtcpGS = nullptr;
  unsigned refCount = 0;
  TaskToken startTask = nullptr;  // the media's start after a PLAY response
};

OnDemandServerMediaSubsession::OnDemandServerMediaSubsession(UsageEnvironment& env, Boolean reuseFirstSource,
                                                             portNumBits initialPortNum, Boolean)
    : ServerMediaSubsession(env), fReuseFirstSource(reuseFirstSource), fInitialPortNum(initialPortNum) {
  if (gethostname(fCNAME, sizeof fCNAME - 1) != 0) strcpy(fCNAME, "server");
  // gethostname need not terminate a name it had to cut.
  fCNAME[sizeof fCNAME - 1] = '\0';
}

OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession() {
  delete[] fSDPLines;
  // Only a shared stream is remembered here. A stream made for one client is known by its token
  // alone and is freed through deleteStream.
  if (fLastStreamToken != nullptr) closeStreamState(fLastStreamToken);
}

char const* OnDemandServerMediaSubsession::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
  return rtpSink == nullptr ? nullptr : rtpSink->auxSDPLine();
}

void OnDemandServerMediaSubsession::closeStreamSource(FramedSource* inputSource) { Medium::close(inputSource); }

char const* OnDemandServerMediaSubsession::sdpLines() {
  if (fSDPLines == nullptr) {
    // A source and sink made for the description only, closed at once.
    unsigned estBitrate = 0;
    FramedSource* source = createNewStreamSource(0, estBitrate);
    if (source == nullptr) return nullptr;
    Groupsock dummy(envir(), -1, Port(0));
    // Track 1 gets 96, track 2 gets 97. getStreamParameters uses the same formula, so description
    // and stream are offered the same type.
    unsigned char pt = static_cast<unsigned char>(96 + trackNumber() - 1);
    RTPSink* sink = createNewRTPSink(&dummy, pt, source);
    if (sink != nullptr) setSDPLinesFromRTPSink(sink, source, estBitrate);
    // The sink goes first, while the source and the stack-held dummy socket it was given still
    // exist.
    Medium::close(sink);
    closeStreamSource(source);
  }
  return fSDPLines;
}

void OnDemandServerMediaSubsession::setSDPLinesFromRTPSink(RTPSink* rtpSink, FramedSource* inputSource,
                                                           unsigned estBitrate) {
  char const* aux = getAuxSDPLine(rtpSink, inputSource);
  char* rtpmap = rtpSink->rtpmapLine();
  std::string lines;
  char buf[128];
  snprintf(buf, sizeof buf, "m=%s 0 RTP/AVP %u\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\n", rtpSink->sdpMediaType(),
           rtpSink->rtpPayloadType(), estBitrate);
  lines = buf;
  lines += rtpmap;
  delete[] rtpmap;
  if (aux != nullptr && aux[0] != '\0') {
    lines += aux;
    if (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0) lines += "\r\n";
  }
  lines += "a=control:";
  lines += trackId();
  lines += "\r\n";
  delete[] fSDPLines;
  fSDPLines = new char[lines.size() + 1];
  memcpy(fSDPLines, lines.c_str(), lines.size() + 1);
}

Boolean OnDemandServerMediaSubsession::getStreamParameters(unsigned clientSessionId, netAddressBits clientAddress,
                                                           Port const& clientRTPPort, Port const& clientRTCPPort,
                                                           RTPInterleavedOutput* tcp, unsigned char rtpChannelId,
                                                           unsigned char rtcpChannelId, Port& serverRTPPort,
                                                           Port& serverRTCPPort, void*& streamToken) {
  StreamState* state = nullptr;
  if (fReuseFirstSource && fLastStreamToken != nullptr) {
    state = fLastStreamToken;
  } else {
    unsigned estBitrate = 0;
    FramedSource* source = createNewStreamSource(clientSessionId, estBitrate);
    if (source == nullptr) {
      envir().setResultMsg("the stream's source cannot be made");
      return False;
    }
    int rtpFd = -1, rtcpFd = -1;
    portNumBits port = 0;
    if (!Groupsock::openPortPair(fInitialPortNum, rtpFd, rtcpFd, port)) {
      envir().setResultMsg("no free server port pair");
      closeStreamSource(source);
      return False;
    }
    state = new StreamState;
    state->source = source;
    state->rtpGS = new Groupsock(envir(), rtpFd, Port(port));
    state->rtcpGS = new Groupsock(envir(), rtcpFd, Port(static_cast<portNumBits>(port + 1)));
    unsigned char pt = static_cast<unsigned char>(96 + trackNumber() - 1);
    state->sink = createNewRTPSink(state->rtpGS, pt, source);
    if (state->sink == nullptr) {
      // No client is counted and fLastStreamToken is not yet set, so closing the half-built state
      // leaves no pointer to it.
      closeStreamState(state);
      return False;
    }
    state->rtcp = RTCPInstance::createNew(envir(), state->rtcpGS, estBitrate,
                                          reinterpret_cast<unsigned char const*>(fCNAME), state->sink);
    if (fReuseFirstSource) fLastStreamToken = state;
  }
  ++state->refCount;

  RTPDestination d;
  d.clientSessionId = clientSessionId;
  if (tcp != nullptr) {
    d.tcp = tcp;
    d.rtpChannel = rtpChannelId;
    d.rtcpChannel = rtcpChannelId;
  } else {
    d.rtpAddr.sin_family = AF_INET;
    // The address is copied as it is, already in network byte order, while the ports need htons.
    d.rtpAddr.sin_addr.s_addr = clientAddress;
    d.rtpAddr.sin_port = htons(clientRTPPort.num());
    d.rtcpAddr = d.rtpAddr;
    d.rtcpAddr.sin_port = htons(clientRTCPPort.num());
  }
  state->sink->addDestination(d);
  serverRTPPort = state->rtpGS->port();
  serverRTCPPort = state->rtcpGS->port();
  streamToken = state;
  return True;
}

void OnDemandServerMediaSubsession::startStream(unsigned clientSessionId, void* streamToken,
                                                TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData,
                                                unsigned short& rtpSeqNum, unsigned& rtpTimestamp) {
  auto* state = static_cast<StreamState*>(streamToken);
  if (state == nullptr) return;
  RTPSink* sink = state->sink;
  // A copy is walked, because addDestination erases and re-appends the client's entry in the
  // sink's own list.
  std::vector<RTPDestination> dests = sink->destinations();
  for (auto& d : dests) {
    if (d.clientSessionId != clientSessionId) continue;
    d.rrHandler = rtcpRRHandler;
    d.rrHandlerClientData = rtcpRRHandlerClientData;
    // Cleared so that setDestinationActive sees a change from inactive to active; only then does
    // it make a client that joins in the middle of an access unit wait for the next one.
    d.active = false;
    sink->addDestination(d);
  }
  sink->setDestinationActive(clientSessionId, true);
  rtpSeqNum = sink->currentSeqNo();
  // Before the first frame this also pins the timeline: that frame will carry the timestamp last
  // promised here, whatever its presentation time.
  rtpTimestamp = sink->presetNextTimestamp();
  // The media (the sender report included) follow the PLAY response: a client
  // over TCP takes what comes before the response for left-overs and drops it,
  // and a frame already waiting would go out at once.
  if (state->startTask == nullptr)
    state->startTask = envir().taskScheduler().scheduleDelayedTask(0, startMedia, state);
}

void OnDemandServerMediaSubsession::startMedia(void* clientData) {
  auto* state = static_cast<StreamState*>(clientData);
  // The task has fired, so its token is dropped; a later startStream can schedule again, and
  // closeStreamState does not cancel a stale token.
  state->startTask = nullptr;
  RTPSink* sink = state->sink;
  if (sink->isPlaying()) {
    // A client joining a running stream gets the current time mapping at once.
    if (state->rtcp != nullptr) state->rtcp->sendReportNow();
  } else {
    // On a first start no report is sent here: the first frame fixes the timeline and thereby
    // triggers one.
    sink->startPlaying(*state->source, afterPlaying, state);
  }
}

// Stops the packets to this client alone. The sink keeps reading the source, so a resumed client
// joins at the point the stream has reached.
void OnDemandServerMediaSubsession::pauseStream(unsigned clientSessionId, void* streamToken) {
  auto* state = static_cast<StreamState*>(streamToken);
  if (state != nullptr) state->sink->setDestinationActive(clientSessionId, false);
}

void OnDemandServerMediaSubsession::deleteStream(unsigned clientSessionId, void*& streamToken) {
  auto* state = static_cast<StreamState*>(streamToken);
  streamToken = nullptr;
  if (state == nullptr) return;
  state->sink->removeDestination(clientSessionId);
  if (state->refCount > 0) --state->refCount;
  if (state->refCount == 0) {
    if (fLastStreamToken == state) fLastStreamToken = nullptr;
    closeStreamState(state);
  }
}

// The order matters. The start task holds this state, so it is cancelled first, and the sink stops
// asking for frames before its source is closed. The RTCP instance goes before the sink and the
// sockets, because its destructor still uses the sink and the RTCP socket. The sockets and the
// state itself go last.
void OnDemandServerMediaSubsession::closeStreamState(StreamState* state) {
  envir().taskScheduler().unscheduleDelayedTask(state->startTask);
  if (state->sink != nullptr) state->sink->stopPlaying();
  Medium::close(state->rtcp);
  Medium::close(state->sink);
  if (state->source != nullptr) closeStreamSource(state->source);
  delete state->rtpGS;
  delete state->rtcpGS;
  delete state;
}

void OnDemandServerMediaSubsession::afterPlaying(void*) {
  // The source has ended: the clients stay until they leave or are reclaimed.
}
