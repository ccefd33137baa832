// Turns an H.264 byte stream (Annex B, start codes) into one NAL unit per
// delivered frame; the last NAL unit of an access unit is flagged
// (pictureEndMarker) and carries the access unit's duration. An access unit
// that its input delivered on its own (it begins the read it came in) keeps
// the presentation time the input gave with it, when that is later than the
// last access unit's: a live source's capture times pass through unchanged,
// whatever the rate. Otherwise (a byte stream without times, or times that
// do not advance) presentation times advance by the frame rate, one step per
// access unit.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtsp/framed_source.h"

class MPEGVideoStreamFramer : public FramedFilter {
 public:
  // True when the frame just delivered ends an access unit.
  Boolean pictureEndMarker() const { return fPictureEndMarker; }

 protected:
  MPEGVideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource)
      : FramedFilter(env, inputSource) {}

  // Frames per second the presentation times advance by where the input
  // gives no time of its own (0 or less: 25).
  double fFrameRate = 0.0;
  Boolean fPictureEndMarker = False;
};

class H264VideoStreamFramer : public MPEGVideoStreamFramer {
 public:
  static H264VideoStreamFramer* createNew(UsageEnvironment& env, FramedSource* inputSource,
                                          Boolean includeStartCodeInOutput = False);

  // The last sequence and picture parameter sets seen (null, 0 when none yet).
  void getSPSandPPS(uint8_t const*& sps, unsigned& spsSize, uint8_t const*& pps, unsigned& ppsSize) const;
  // True when the frame just delivered is a piece of a NAL unit larger than
  // the space offered and more of the same NAL unit follows.
  Boolean nalUnitContinues() const { return fNalContinues; }

 protected:
  // createParser is kept for the familiar signature; the framer always parses.
  H264VideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource, Boolean createParser,
                        Boolean includeStartCodeInOutput);
  ~H264VideoStreamFramer() override;
  void doGetNextFrame() override;
  void doStopGettingFrames() override;

 private:
  static void afterGettingInput(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                struct timeval presentationTime, unsigned durationInMicroseconds);
  static void inputClosed(void* clientData);
  bool findStartCode(size_t from, size_t& scBegin, size_t& payload) const;
  // Asks the input for more bytes; true when they came at once.
  bool readMoreInput();
  void deliverPiece();
  // The presentation time of the access unit whose start code begins at sc
  // and whose first NAL header byte is at first (buffer positions).
  void startAccessUnit(size_t sc, size_t first);

  Boolean fIncludeStartCode;
  std::vector<uint8_t> fBuf;  // bytes read from the input and not yet consumed
  size_t fBegin = 0;          // first unconsumed byte
  size_t fEnd = 0;            // end of the data
  size_t fScanFrom = 0;       // where the search for the next start code resumes
  Boolean fInputEnded = False;
  bool fInRead = false, fReadDone = false;

  // The NAL unit being delivered (possibly in pieces).
  bool fHaveNal = false;
  size_t fNalBegin = 0, fNalEnd = 0, fNalNext = 0, fNalSent = 0;
  bool fNalEndsAU = false;
  bool fStartCodeSent = false;

  bool fSawVCL = false;         // the current access unit has a slice
  bool fInAU = false;           // a NAL unit of the current access unit has been taken
  bool fHaveTime = false;
  double fNextTimeUs = 0;       // presentation time of the current access unit (µs of day)
  double fLastAUTimeUs = 0;     // that of the access unit before it
  unsigned fInputDuration = 0;  // duration the input gave with its last frame
  // Where each read of the input began in the byte stream (counted from the
  // stream's first byte) and the time it came with; fStreamPos is the
  // stream position of fBuf[0].
  struct InputRead {
    uint64_t pos;
    struct timeval time;
  };
  std::deque<InputRead> fReads;
  uint64_t fStreamPos = 0;
  Boolean fNalContinues = False;

  std::vector<uint8_t> fSPS, fPPS;
};
