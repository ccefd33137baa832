// RTCP of one server stream (RFC 3550): a sender report with the source
// description (CNAME) about every five seconds to each playing client, and
// the clients' receiver reports noted as signs of life.
#pragma once
#include <string>

#include "rtsp/rtp_sink.h"

class RTCPInstance : public Medium {
 public:
  // RTCPgs may be null for a stream with interleaved clients only.
  static RTCPInstance* createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                                 unsigned char const* cname, RTPSink* sink);
  Boolean isRTCPInstance() const override { return True; }
  // Sends a sender report now (a client that starts playing gets the
  // RTP-to-wall-clock mapping before its first packet).
  void sendReportNow();
  void sendReportFor(struct timeval when);

  // Builds SR + SDES for the sink at wall-clock time `now`; returns its length.
  static unsigned buildSenderReport(const RTPSink& sink, const std::string& cname, struct timeval now,
                                    uint8_t* out, unsigned outSize);
  // A packet from a client's RTCP port (or channel): calls its destination's
  // report handler when it is RTCP.
  static bool isRTCP(const uint8_t* data, size_t len);

 protected:
  RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned char const* cname, RTPSink* sink);
  ~RTCPInstance() override;

 private:
  static void sendReport(void* clientData);
  static void timelineSet(void* clientData);
  static void incomingHandler(void* clientData, int mask);
  void scheduleReport();

  Groupsock* fRTCPgs;
  std::string fCNAME;
  RTPSink* fSink;
  TaskToken fReportTask = nullptr;
};
