// Sources of frames: a consumer asks for the next frame with getNextFrame, the
// source fills fTo (at most fMaxSize bytes), sets fFrameSize,
// fNumTruncatedBytes, fPresentationTime and fDurationInMicroseconds, and calls
// FramedSource::afterGetting. FramedFilter is a source that reads another one.
#pragma once
#include <sys/time.h>

#include "rtsp/medium.h"

class MediaSource : public Medium {
 public:
  Boolean isSource() const override { return True; }
  virtual Boolean isFramedSource() const { return False; }

 protected:
  explicit MediaSource(UsageEnvironment& env) : Medium(env) {}
};

class FramedSource : public MediaSource {
 public:
  typedef void(afterGettingFunc)(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                 struct timeval presentationTime, unsigned durationInMicroseconds);
  typedef void(onCloseFunc)(void* clientData);

  // Asks for one frame; afterGettingFn is called when it is there, onCloseFn
  // when the source has ended. Asking again before the answer is a fault.
  void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFn,
                    void* afterGettingClientData, onCloseFunc* onCloseFn, void* onCloseClientData);

  // Completes a delivery: called by the source once fTo and the other fields are set.
  static void afterGetting(FramedSource* source);
  // Reports the end of the source to its consumer.
  static void handleClosure(void* clientData);
  void handleClosure();

  void stopGettingFrames();
  // The largest frame this source delivers (0: no opinion).
  virtual unsigned maxFrameSize() const { return 0; }
  Boolean isCurrentlyAwaitingData() const { return fIsCurrentlyAwaitingData; }
  Boolean isFramedSource() const override { return True; }

 protected:
  explicit FramedSource(UsageEnvironment& env) : MediaSource(env) {}
  ~FramedSource() override = default;

  virtual void doGetNextFrame() = 0;
  virtual void doStopGettingFrames() {}

  unsigned char* fTo = nullptr;
  unsigned fMaxSize = 0;
  unsigned fFrameSize = 0;
  unsigned fNumTruncatedBytes = 0;
  struct timeval fPresentationTime = {0, 0};
  unsigned fDurationInMicroseconds = 0;

 private:
  afterGettingFunc* fAfterGettingFunc = nullptr;
  void* fAfterGettingClientData = nullptr;
  onCloseFunc* fOnCloseFunc = nullptr;
  void* fOnCloseClientData = nullptr;
  Boolean fIsCurrentlyAwaitingData = False;
};

class FramedFilter : public FramedSource {
 public:
  FramedSource* inputSource() const { return fInputSource; }
  // Replaces the input without closing the old one.
  void reassignInputSource(FramedSource* newInputSource) { fInputSource = newInputSource; }
  // Forgets the input so that closing the filter leaves it open.
  void detachInputSource() { reassignInputSource(nullptr); }

 protected:
  FramedFilter(UsageEnvironment& env, FramedSource* inputSource)
      : FramedSource(env), fInputSource(inputSource) {}
  // Closes the input source too.
  ~FramedFilter() override;
  void doStopGettingFrames() override;

  FramedSource* fInputSource;
};
