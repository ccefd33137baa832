#include "rtsp/h264_video_stream_framer.h"

#include <algorithm>
#include <cstring>

#include "rtsp/usage_environment.h"

namespace {
// The input is read in pieces of this size when it states no frame size.
constexpr unsigned kDefaultReadSize = 65536;
// A NAL unit that has not ended after this many bytes is dropped.
constexpr size_t kMaxNalSize = 64u << 20;
// The input buffer's size in reads of the input's frame size.
constexpr size_t kReadsPerBuffer = 2;

bool isVCL(uint8_t type) { return type >= 1 && type <= 5; }
}  // namespace

H264VideoStreamFramer* H264VideoStreamFramer::createNew(UsageEnvironment& env, FramedSource* inputSource,
                                                        Boolean includeStartCodeInOutput) {
  return new H264VideoStreamFramer(env, inputSource, True, includeStartCodeInOutput);
}

H264VideoStreamFramer::H264VideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource,
                                             Boolean /*createParser*/, Boolean includeStartCodeInOutput)
    : MPEGVideoStreamFramer(env, inputSource), fIncludeStartCode(includeStartCodeInOutput) {}

H264VideoStreamFramer::~H264VideoStreamFramer() = default;

void H264VideoStreamFramer::getSPSandPPS(uint8_t const*& sps, unsigned& spsSize, uint8_t const*& pps,
                                         unsigned& ppsSize) const {
  sps = fSPS.empty() ? nullptr : fSPS.data();
  spsSize = static_cast<unsigned>(fSPS.size());
  pps = fPPS.empty() ? nullptr : fPPS.data();
  ppsSize = static_cast<unsigned>(fPPS.size());
}

void H264VideoStreamFramer::doStopGettingFrames() {
  fHaveNal = false;
  FramedFilter::doStopGettingFrames();
}

// Finds "00 00 01" at or after `from`; scBegin includes a leading zero of a
// four-byte start code, payload is the first byte after it.
bool H264VideoStreamFramer::findStartCode(size_t from, size_t& scBegin, size_t& payload) const {
  const uint8_t* d = fBuf.data();
  size_t i = from + 2;
  while (i < fEnd) {
    const void* p = memchr(d + i, 1, fEnd - i);
    if (p == nullptr) return false;
    i = static_cast<const uint8_t*>(p) - d;
    if (d[i - 1] == 0 && d[i - 2] == 0) {
      scBegin = i - 2;
      if (scBegin > fBegin && d[scBegin - 1] == 0) --scBegin;
      payload = i + 1;
      return true;
    }
    ++i;
  }
  return false;
}

void H264VideoStreamFramer::doGetNextFrame() {
  fNalContinues = False;
  if (fHaveNal) {
    deliverPiece();
    return;
  }
  for (;;) {
    size_t sc, first;
    if (fEnd - fBegin < 3 || !findStartCode(fBegin, sc, first)) {
      if (fInputEnded) {
        fBegin = fEnd = 0;
        handleClosure();
        return;
      }
      // Keep the last two bytes: they may begin a start code.
      if (fEnd - fBegin > 2) fBegin = fEnd - 2;
      if (!readMoreInput()) return;
      continue;
    }
    if (first >= fEnd && !fInputEnded) {
      if (!readMoreInput()) return;
      continue;
    }
    fBegin = sc;
    // The NAL unit runs to the next start code; its end is known once the next
    // NAL unit's first two bytes are there (they tell whether an access unit begins).
    size_t scanFrom = fScanFrom > first ? fScanFrom : first;
    size_t nextSc = 0, nextFirst = 0;
    bool found = findStartCode(scanFrom - (scanFrom - first >= 2 ? 2 : scanFrom - first), nextSc, nextFirst);
    if (found && nextFirst + 1 >= fEnd && !fInputEnded) {
      fScanFrom = nextSc;
      if (!readMoreInput()) return;
      continue;
    }
    if (!found && !fInputEnded) {
      fScanFrom = fEnd;
      if (fEnd - first > kMaxNalSize) {
        envir() << "H264VideoStreamFramer: NAL unit larger than " << static_cast<unsigned>(kMaxNalSize)
                << " bytes dropped\n";
        fBegin = fEnd - 2;
        fScanFrom = 0;
      }
      if (!readMoreInput()) return;
      continue;
    }
    fScanFrom = 0;
    size_t end = found ? nextSc : fEnd;
    while (end > first && fBuf[end - 1] == 0) --end;  // trailing zero bytes
    if (end == first) {  // an empty NAL unit
      fBegin = found ? nextSc : fEnd;
      continue;
    }
    uint8_t type = fBuf[first] & 0x1F;
    if (type == 7) fSPS.assign(fBuf.begin() + first, fBuf.begin() + end);
    if (type == 8) fPPS.assign(fBuf.begin() + first, fBuf.begin() + end);
    if (isVCL(type)) fSawVCL = true;
    bool endsAU;
    if (!found || nextFirst >= fEnd) {
      endsAU = fSawVCL;
    } else {
      uint8_t nextType = fBuf[nextFirst] & 0x1F;
      bool nextStartsAU = (nextType >= 6 && nextType <= 9) || (nextType >= 14 && nextType <= 18) ||
                          (isVCL(nextType) && nextFirst + 1 < fEnd && (fBuf[nextFirst + 1] & 0x80) != 0);
      endsAU = fSawVCL && nextStartsAU;
    }
    if (!fInAU) startAccessUnit(sc, first);
    fHaveNal = true;
    fNalBegin = first;
    fNalEnd = end;
    fNalNext = found ? nextSc : fEnd;
    fNalSent = 0;
    fStartCodeSent = !fIncludeStartCode;
    fNalEndsAU = endsAU;
    deliverPiece();
    return;
  }
}

void H264VideoStreamFramer::startAccessUnit(size_t sc, size_t first) {
  fInAU = true;
  // The read that holds the access unit's first NAL header byte; reads
  // wholly before it are done with.
  const uint64_t at = fStreamPos + first;
  while (fReads.size() > 1 && fReads[1].pos <= at) fReads.pop_front();
  const InputRead* read = !fReads.empty() && fReads.front().pos <= at ? &fReads.front() : nullptr;
  const bool timed = read && (read->time.tv_sec != 0 || read->time.tv_usec != 0);
  const double inputUs = timed ? read->time.tv_sec * 1e6 + read->time.tv_usec : 0;
  if (!fHaveTime) {
    if (timed) {
      fNextTimeUs = inputUs;
    } else {
      timeval now;
      gettimeofday(&now, nullptr);
      fNextTimeUs = now.tv_sec * 1e6 + now.tv_usec;
    }
    fHaveTime = true;
    return;
  }
  // Its own time when the input delivered it on its own (the read began
  // with it) and that time moves on; else the frame-rate step stands.
  if (timed && read->pos >= fStreamPos + sc && inputUs > fLastAUTimeUs) fNextTimeUs = inputUs;
}

void H264VideoStreamFramer::deliverPiece() {
  unsigned room = fMaxSize;
  unsigned size = 0;
  if (!fStartCodeSent && room >= 4) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    memcpy(fTo, kStartCode, 4);
    size = 4;
    room -= 4;
    fStartCodeSent = true;
  }
  size_t left = fNalEnd - fNalBegin - fNalSent;
  size_t n = left < room ? left : room;
  memcpy(fTo + size, fBuf.data() + fNalBegin + fNalSent, n);
  fNalSent += n;
  size += static_cast<unsigned>(n);
  fFrameSize = size;
  fNumTruncatedBytes = 0;
  long usec = static_cast<long>(fNextTimeUs);
  fPresentationTime.tv_sec = usec / 1000000;
  fPresentationTime.tv_usec = usec % 1000000;
  bool last = fNalSent == fNalEnd - fNalBegin;
  fNalContinues = last ? False : True;
  fPictureEndMarker = (last && fNalEndsAU) ? True : False;
  fDurationInMicroseconds = 0;
  if (last) {
    fHaveNal = false;
    fBegin = fNalNext;
    if (fNalEndsAU) {
      double rate = fFrameRate > 0 ? fFrameRate : 25.0;
      double step = 1e6 / rate;
      fDurationInMicroseconds = fInputDuration > 0 ? fInputDuration : static_cast<unsigned>(step);
      // The next access unit's time unless its input gives one.
      fLastAUTimeUs = fNextTimeUs;
      fNextTimeUs += step;
      fSawVCL = false;
      fInAU = false;
    }
  }
  FramedSource::afterGetting(this);
}

bool H264VideoStreamFramer::readMoreInput() {
  if (fInputSource == nullptr) {
    fInputEnded = True;
    return true;
  }
  unsigned want = fInputSource->maxFrameSize();
  if (want == 0) want = kDefaultReadSize;
  // Reads go behind the data while a whole read fits there; only then are
  // the unconsumed bytes moved to the front. The buffer holds several reads,
  // so the bytes of a frame are mostly not moved at all.
  if (fBegin == fEnd) {
    fStreamPos += fEnd;
    fBegin = fEnd = 0;
    fScanFrom = 0;
  }
  if (fBuf.size() < fEnd + want && fBegin > 0) {
    memmove(fBuf.data(), fBuf.data() + fBegin, fEnd - fBegin);
    fStreamPos += fBegin;
    fEnd -= fBegin;
    fScanFrom = fScanFrom > fBegin ? fScanFrom - fBegin : 0;
    fBegin = 0;
  }
  if (fBuf.size() < fEnd + want) fBuf.resize(std::max<size_t>(fEnd + want, kReadsPerBuffer * size_t(want)));
  // A source that answers at once does so inside getNextFrame: the caller's
  // loop goes on then, instead of recursing once per read.
  fInRead = true;
  fReadDone = false;
  fInputSource->getNextFrame(fBuf.data() + fEnd, want, afterGettingInput, this, inputClosed, this);
  fInRead = false;
  return fReadDone;
}

void H264VideoStreamFramer::afterGettingInput(void* clientData, unsigned frameSize, unsigned,
                                              struct timeval presentationTime, unsigned durationInMicroseconds) {
  auto* self = static_cast<H264VideoStreamFramer*>(clientData);
  if (frameSize > 0) {
    // Reads that end before the first unconsumed byte are done with.
    const uint64_t begin = self->fStreamPos + self->fBegin;
    while (self->fReads.size() > 1 && self->fReads[1].pos <= begin) self->fReads.pop_front();
    self->fReads.push_back({self->fStreamPos + self->fEnd, presentationTime});
  }
  self->fEnd += frameSize;
  self->fInputDuration = durationInMicroseconds;
  if (self->fInRead) {
    self->fReadDone = true;
    return;
  }
  self->doGetNextFrame();
}

void H264VideoStreamFramer::inputClosed(void* clientData) {
  auto* self = static_cast<H264VideoStreamFramer*>(clientData);
  self->fInputEnded = True;
  if (self->fInRead) {
    self->fReadDone = true;
    return;
  }
  self->doGetNextFrame();
}
