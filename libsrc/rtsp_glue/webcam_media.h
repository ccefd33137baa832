// The media objects of one RTSP session: subsessions that make a source and
// an RTP sink per stream, and the sources that read the channel's frame rings.
// All of them live on the RTSP thread's event loop.
#pragma once
#include <pthread.h>

#include <set>
#include <string>
#include <vector>

#include "libsrc/ring_wake.h"
#include "libsrc/rtsp_glue/rtsp_glue.h"
#include "rtsp/live_media.h"

struct RtspLoop;

// Changes of the connection counter made from the event loop. The counter is
// guarded by the object mutex, which an option call may hold while it waits
// for the loop (adding a channel); so the loop only tries the lock and, when
// it is taken, applies the queued changes on a later pass instead of blocking.
class ConnCounterUpdates {
 public:
  ConnCounterUpdates(UsageEnvironment& env, int* counter, pthread_mutex_t* mutex)
      : fEnv(env), fCounter(counter), fMutex(mutex) {}
  ~ConnCounterUpdates();
  void reset() { queue(0); }
  void increment() { queue(1); }
  void decrementIfPositive() { queue(-1); }

 private:
  void queue(int op);
  void flush();
  static void retry(void* self);
  UsageEnvironment& fEnv;
  int* fCounter;
  pthread_mutex_t* fMutex;
  std::vector<int> fOps;
  TaskToken fTask = nullptr;
};

class QELH264VideoStreamFramer;

// Wakes a source on its event loop when the writer puts a frame into the
// ring it reads, so that a source on an empty ring waits for the frame
// instead of polling; the source's delayed retry stays as the fallback.
class SourceWake {
 public:
  SourceWake() = default;
  ~SourceWake() { stop(); }
  SourceWake(const SourceWake&) = delete;
  SourceWake& operator=(const SourceWake&) = delete;
  // Called before a look at the ring; handler(source) runs on the loop after
  // the next frame. False when no wake can be had (the source polls then).
  bool arm(UsageEnvironment& env, Qel_Ring_Buffer* ring, int slot, TaskFunc* handler, void* source);
  void disarm() { fWake.disarm(); }
  // Before the source's reader slot is unregistered.
  void stop();

 private:
  static void fire(void* self);
  RingWake fWake;
  TaskScheduler* fScheduler = nullptr;
  EventTriggerId fTrigger = 0;
  void* fSource = nullptr;
  bool fTried = false;
};

class WebcamOndemandMediaSubsession : public OnDemandServerMediaSubsession {
 public:
  static WebcamOndemandMediaSubsession* createNew(UsageEnvironment& env, int frameRate, common_args* args);
  int SetFramerate(int frameRate);
  int frameRate() const { return fFrameRate; }
  // The event loop that owns this subsession (null: the caller is on it).
  RtspLoop* fLoop = nullptr;

 protected:
  WebcamOndemandMediaSubsession(UsageEnvironment& env, int frameRate, common_args* args);
  ~WebcamOndemandMediaSubsession() override;
  char const* sdpLines() override;
  void deleteStream(unsigned clientSessionId, void*& streamToken) override;
  char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource) override;
  FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
  RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                            FramedSource* inputSource) override;
  void closeStreamSource(FramedSource* inputSource) override;

 private:
  // Every framer of this subsession that is open (the shared stream's and a
  // description's), so that a rate change never reaches a closed one.
  std::set<QELH264VideoStreamFramer*> fFramers;
  std::string fAuxSDPLine;
  common_args* fArgs;
  ConnCounterUpdates fCounter;
  int fFrameRate;
};

class WebcamOndemandAudioSubsession : public OnDemandServerMediaSubsession {
 public:
  static WebcamOndemandAudioSubsession* createNew(UsageEnvironment& env, int sampleRate, int channels,
                                                  common_args* args);
  int sampleRate() const { return fSampleRate; }

 protected:
  WebcamOndemandAudioSubsession(UsageEnvironment& env, int sampleRate, int channels, common_args* args);
  ~WebcamOndemandAudioSubsession() override;
  char const* sdpLines() override;
  FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
  RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                            FramedSource* inputSource) override;

 private:
  void refreshSampleRate();
  int fSampleRate;
  int fChannels;
  common_args* fArgs;
};

// H.264 byte stream from the video ring, one ring frame per delivery; a frame
// larger than the space offered goes in pieces on consecutive requests.
class WebcamFrameSource : public FramedSource {
 public:
  WebcamFrameSource(UsageEnvironment& env, double fps, common_args* args);
  int SetFramerate(double fps);
  bool hasReaderSlot() const { return fSlot != QEL_RING_NO_SLOT; }
  unsigned frameDurationUs() const { return fDurationUs; }
  unsigned maxFrameSize() const override { return QMN_RTSP_MAX_FRAME; }
  void getNextFrame1();
  static void getNextFrame(void* self);
  static void getH264data(void* self);
  static void frameArrived(void* self);

 protected:
  ~WebcamFrameSource() override;
  void doGetNextFrame() override;
  // Drops one frame for this reader while nobody is connected, and again
  // after the drain period.
  virtual void doGetH264data();

 private:
  double fFrameRate;
  bool fWaiting = false;
  TaskToken fTask = nullptr;
  unsigned char* fRest = nullptr;
  unsigned fRestSize = 0;
  struct timeval fRestTime = {0, 0};
  unsigned fDrainUs = 30000;
  unsigned fDurationUs;
  Qel_Ring_Buffer* fRing;
  int fSlot;
  std::atomic<int>* fQuit;
  int* fCounter;
  pthread_mutex_t* fMutex;
  int64_t fClockOffsetUs;  // time of day minus the monotonic clock
  SourceWake fWake;
};

// AAC from the audio ring: one frame per delivery without its ADTS header.
class ADTSAudioStreamerSource : public FramedSource {
 public:
  ADTSAudioStreamerSource(UsageEnvironment& env, int channels, int sampleRate, common_args* args);
  bool hasReaderSlot() const { return fSlot != QEL_RING_NO_SLOT; }
  unsigned frameDurationUs() const { return fDurationUs; }
  void getNextFrame1();
  static void getNextFrame(void* self);
  static void frameArrived(void* self);

 protected:
  ~ADTSAudioStreamerSource() override;
  void doGetNextFrame() override;

 private:
  bool fWaiting = false;
  TaskToken fTask = nullptr;
  int fSampleRate;
  unsigned fDurationUs;
  Qel_Ring_Buffer* fRing;
  int fSlot;
  std::atomic<int>* fQuit;
  int32_t* fLiveSampleRate;
  int64_t fClockOffsetUs;
  SourceWake fWake;
};

class QELH264VideoStreamFramer : public H264VideoStreamFramer {
 public:
  static QELH264VideoStreamFramer* createNew(UsageEnvironment& env, double fps, FramedSource* inputSource,
                                             Boolean includeStartCodeInOutput);
  int SetFramerate(double fps);
  double frameRate() const { return fFrameRate; }

 protected:
  QELH264VideoStreamFramer(UsageEnvironment& env, double fps, FramedSource* inputSource,
                           Boolean includeStartCodeInOutput);
  ~QELH264VideoStreamFramer() override;
};
