#include "rtsp/framed_source.h"

#include "rtsp/usage_environment.h"

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFn,
                                void* afterGettingClientData, onCloseFunc* onCloseFn,
                                void* onCloseClientData) {
  if (fIsCurrentlyAwaitingData) {
    envir() << "FramedSource: read requested while a read is pending\n";
    return;
  }
  fTo = to;
  fMaxSize = maxSize;
  fNumTruncatedBytes = 0;
  fDurationInMicroseconds = 0;
  fAfterGettingFunc = afterGettingFn;
  fAfterGettingClientData = afterGettingClientData;
  fOnCloseFunc = onCloseFn;
  fOnCloseClientData = onCloseClientData;
  fIsCurrentlyAwaitingData = True;
  doGetNextFrame();
}

void FramedSource::afterGetting(FramedSource* source) {
  // Cleared before the callback so that the consumer can ask for its next frame from inside it;
  // getNextFrame would otherwise refuse the request as still pending.
  source->fIsCurrentlyAwaitingData = False;
  if (source->fAfterGettingFunc != nullptr) {
    source->fAfterGettingFunc(source->fAfterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
                              source->fPresentationTime, source->fDurationInMicroseconds);
  }
}

void FramedSource::handleClosure(void* clientData) {
  static_cast<FramedSource*>(clientData)->handleClosure();
}

void FramedSource::handleClosure() {
  fIsCurrentlyAwaitingData = False;
  if (fOnCloseFunc != nullptr) fOnCloseFunc(fOnCloseClientData);
}

void FramedSource::stopGettingFrames() {
  fIsCurrentlyAwaitingData = False;
  doStopGettingFrames();
}

FramedFilter::~FramedFilter() { Medium::close(fInputSource); }

void FramedFilter::doStopGettingFrames() {
  if (fInputSource != nullptr) fInputSource->stopGettingFrames();
}
