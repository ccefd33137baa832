// RTP sinks: pull frames from a source, cut them into RTP packets (the payload
// format is the subclass's job) and send each batch to every playing
// destination, over UDP from the stream's socket or interleaved on an RTSP
// connection. OutPacketBuffer::maxSize is the largest frame a sink asks for.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "rtsp/framed_source.h"
#include "rtsp/groupsock.h"
#include "rtsp/task_scheduler.h"

class OutPacketBuffer {
 public:
  // Read when a sink starts playing.
  static unsigned maxSize;
};

// One sink's packets of one frame: RTP packets back to back.
struct RTPPacketBatch {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ends;  // end offset of each packet in bytes
  bool endsAccessUnit = false;
  void clear() {
    bytes.clear();
    ends.clear();
    endsAccessUnit = false;
    fFramedValid = false;
  }
  // The packets as interleaved frames on `channel` ('$', channel, 16-bit
  // length, packet), built once per batch and channel, so that every TCP
  // client of the stream sends the same bytes from one buffer.
  const std::vector<uint8_t>& framed(uint8_t channel) const;

 private:
  mutable std::vector<uint8_t> fFramed;
  mutable uint8_t fFramedChannel = 0;
  mutable bool fFramedValid = false;
};

// An RTSP connection that carries interleaved frames ("$", channel, length).
class RTPInterleavedOutput {
 public:
  // Queues every packet of the batch on the channel, or none; false: refused.
  virtual bool sendInterleaved(uint8_t channel, const RTPPacketBatch& batch) = 0;

 protected:
  ~RTPInterleavedOutput() = default;
};

struct RTPDestination {
  unsigned clientSessionId = 0;
  sockaddr_in rtpAddr{};   // UDP: the client's RTP port at the RTSP peer's address
  sockaddr_in rtcpAddr{};  // UDP: the client's RTCP port
  RTPInterleavedOutput* tcp = nullptr;  // TCP: the connection, else null
  uint8_t rtpChannel = 0, rtcpChannel = 1;
  bool active = false;     // playing (not paused)
  bool dropping = false;   // skipping the rest of an access unit
  TaskFunc* rrHandler = nullptr;  // called on each RTCP report from this client
  void* rrHandlerClientData = nullptr;
};

class RTPSink : public Medium {
 public:
  typedef void(afterPlayingFunc)(void* clientData);

  Boolean startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
  virtual void stopPlaying();
  Boolean isPlaying() const { return fSource != nullptr; }
  FramedSource* source() const { return fSource; }
  Boolean isSink() const override { return True; }

  Groupsock& groupsockBeingUsed() const { return *fRTPgs; }
  unsigned char rtpPayloadType() const { return fRTPPayloadType; }
  unsigned rtpTimestampFrequency() const { return fTimestampFrequency; }
  char const* rtpPayloadFormatName() const { return fRTPPayloadFormatName; }
  unsigned numChannels() const { return fNumChannels; }
  virtual char const* sdpMediaType() const = 0;
  // "a=rtpmap:..." line; the caller frees it with delete[].
  virtual char* rtpmapLine() const;
  // The format's "a=fmtp:" line, or null.
  virtual char const* auxSDPLine();

  uint32_t SSRC() const { return fSSRC; }
  uint16_t currentSeqNo() const { return fSeqNo; }
  uint32_t convertToRTPTimestamp(struct timeval tv) const;
  // The RTP timestamp a client starting now is told (RTP-Info). Before the
  // first frame, the timeline is set so that the first frame carries exactly it.
  uint32_t presetNextTimestamp();
  // The wall-clock time the preset timestamp stands for.
  struct timeval presetTime() const { return fPresetTime; }
  uint32_t packetCount() const { return fPacketCount; }
  uint32_t octetCount() const { return fOctetCount; }

  void addDestination(const RTPDestination& d);
  void removeDestination(unsigned clientSessionId);
  void setDestinationActive(unsigned clientSessionId, bool active);
  const std::vector<RTPDestination>& destinations() const { return fDestinations; }
  // Sends an RTCP packet to every destination's RTCP port (from rtcpSocket) or channel.
  void sendRTCP(int rtcpSocket, const uint8_t* data, unsigned len);
  // Called when the timeline has been set by the first frame (RTCP then
  // reports the mapping before that frame leaves).
  void setTimelineSetHandler(TaskFunc* handler, void* clientData) {
    fTimelineSet = handler;
    fTimelineSetData = clientData;
  }

 protected:
  RTPSink(UsageEnvironment& env, Groupsock* rtpGS, unsigned char rtpPayloadType,
          unsigned rtpTimestampFrequency, char const* rtpPayloadFormatName, unsigned numChannels);
  ~RTPSink() override;
  virtual Boolean continuePlaying() = 0;

  // The timestamp of a frame to be sent (applies a pending preset).
  uint32_t frameTimestamp(struct timeval presentationTime);
  // Packet assembly for subclasses: one RTP packet of header + payload.
  void addPacket(const uint8_t* prefix, unsigned prefixLen, const uint8_t* payload, unsigned payloadLen,
                 bool marker, uint32_t timestamp);
  // Sends the batch to every playing destination and empties it.
  void sendBatch();

  FramedSource* fSource = nullptr;
  afterPlayingFunc* fAfterFunc = nullptr;
  void* fAfterClientData = nullptr;
  RTPPacketBatch fBatch;
  // Largest RTP packet (header included) sent over UDP.
  static constexpr unsigned kMaxPacketSize = 1400;

 private:
  Groupsock* fRTPgs;
  unsigned char fRTPPayloadType;
  unsigned fTimestampFrequency;
  char const* fRTPPayloadFormatName;
  unsigned fNumChannels;
  uint32_t fSSRC, fTimestampBase;
  uint16_t fSeqNo;
  uint32_t fPacketCount = 0, fOctetCount = 0;
  std::vector<RTPDestination> fDestinations;
  // UDP sending of a batch: the messages planned for it (kept across frames).
  struct UdpMessage {
    uint32_t offset, length;
    uint32_t segment;  // datagram size of a segmented message, 0: one datagram
  };
  struct Control {
    alignas(struct cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  static constexpr uint32_t kMaxSegmentedBytes = 65000;  // within one UDP length
  static constexpr size_t kMaxSegments = 64;             // the system's limit per message
  void planUdpMessages();
  // Sends the batch to one UDP destination; false when segmented sending is
  // refused by the system before anything went out.
  bool sendUdp(int fd, const sockaddr_in& to);
  bool fGso = true;
  std::vector<UdpMessage> fPlan;
  bool fPlanValid = false;
  bool fPlanGso = true;
  std::vector<struct mmsghdr> fMsgs;
  std::vector<struct iovec> fIov;
  std::vector<Control> fControl;
  bool fMidAccessUnit = false;
  bool fPresetPending = false, fSentFrame = false;
  uint32_t fPresetTimestamp = 0;
  struct timeval fPresetTime = {0, 0};
  // Timestamps of the last two access units sent (0, 1 or 2 of them known).
  uint32_t fLastAUTimestamp = 0, fPrevAUTimestamp = 0;
  int fAUsSent = 0;
  TaskFunc* fTimelineSet = nullptr;
  void* fTimelineSetData = nullptr;
};

// Pulls one frame at a time into a buffer of OutPacketBuffer::maxSize bytes,
// hands it to packFrame and asks for the next one after the frame's duration.
class MultiFramedRTPSink : public RTPSink {
 protected:
  MultiFramedRTPSink(UsageEnvironment& env, Groupsock* rtpGS, unsigned char rtpPayloadType,
                     unsigned rtpTimestampFrequency, char const* rtpPayloadFormatName, unsigned numChannels = 1);
  ~MultiFramedRTPSink() override;
  Boolean continuePlaying() override;
  void stopPlaying() override;
  // Cuts one frame into packets (addPacket); sendBatch follows.
  virtual void packFrame(unsigned char* frame, unsigned frameSize, unsigned numTruncatedBytes,
                         struct timeval presentationTime) = 0;

 private:
  static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                struct timeval presentationTime, unsigned durationInMicroseconds);
  static void sourceClosed(void* clientData);
  static void sendNext(void* clientData);
  std::vector<uint8_t> fFrameBuf;
  TaskToken fNextTask = nullptr;
  int64_t fNextSendTime = 0;
  // Inside continuePlaying's request to the source; a frame that is due at
  // once asks for the next one through fAskAgain instead of recursing.
  bool fInAsk = false;
  bool fAskAgain = false;
  // Access units sent since the loop last handed this sink a frame or a task.
  unsigned fRunAccessUnits = 0;
};

class VideoRTPSink : public MultiFramedRTPSink {
 public:
  char const* sdpMediaType() const override { return "video"; }

 protected:
  using MultiFramedRTPSink::MultiFramedRTPSink;
};

class AudioRTPSink : public MultiFramedRTPSink {
 public:
  char const* sdpMediaType() const override { return "audio"; }

 protected:
  using MultiFramedRTPSink::MultiFramedRTPSink;
};
