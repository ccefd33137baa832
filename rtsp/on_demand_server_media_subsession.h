// A subsession whose source and RTP sink are made when a client sets it up:
// subclasses say how (createNewStreamSource, createNewRTPSink). With
// reuseFirstSource, all clients share the first client's source, sink and
// server ports until the last one leaves. Server ports are searched upward
// from initialPortNum in even/odd pairs (RTP even, RTCP odd).
#pragma once
#include "rtsp/rtcp_instance.h"
#include "rtsp/server_media_session.h"

class OnDemandServerMediaSubsession : public ServerMediaSubsession {
 public:
  char const* sdpLines() override;
  Boolean getStreamParameters(unsigned clientSessionId, netAddressBits clientAddress, Port const& clientRTPPort,
                              Port const& clientRTCPPort, RTPInterleavedOutput* tcp, unsigned char rtpChannelId,
                              unsigned char rtcpChannelId, Port& serverRTPPort, Port& serverRTCPPort,
                              void*& streamToken) override;
  void startStream(unsigned clientSessionId, void* streamToken, TaskFunc* rtcpRRHandler,
                   void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp) override;
  void pauseStream(unsigned clientSessionId, void* streamToken) override;
  void deleteStream(unsigned clientSessionId, void*& streamToken) override;

 protected:
  // RTCP is always sent on its own port; multiplexRTCPWithRTP is kept for the
  // familiar signature and must be False.
  OnDemandServerMediaSubsession(UsageEnvironment& env, Boolean reuseFirstSource, portNumBits initialPortNum = 6970,
                                Boolean multiplexRTCPWithRTP = False);
  ~OnDemandServerMediaSubsession() override;

  // The format's "a=fmtp:" line for the description: by default the sink's own.
  virtual char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource);
  virtual FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) = 0;
  virtual RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                                    FramedSource* inputSource) = 0;
  virtual void closeStreamSource(FramedSource* inputSource);

  // The media-level description lines, built once by sdpLines (new[]; a
  // subclass may delete[] them and set null to have them built again).
  char* fSDPLines = nullptr;

 private:
  struct StreamState;
  void setSDPLinesFromRTPSink(RTPSink* rtpSink, FramedSource* inputSource, unsigned estBitrate);
  void closeStreamState(StreamState* state);
  static void afterPlaying(void* clientData);
  static void startMedia(void* clientData);

  Boolean fReuseFirstSource;
  portNumBits fInitialPortNum;
  StreamState* fLastStreamToken = nullptr;
  char fCNAME[100];
};
