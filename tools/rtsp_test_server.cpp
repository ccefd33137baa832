// rtsp_test_server: serves an H.264 Annex-B file and/or an ADTS AAC file as
// one RTSP stream through the rtsp library, looping the files, so that real
// players can be pointed at the library. Prints "url: <rtsp url>" once ready.
//
//   rtsp_test_server [-p port] [-n name] [-v video.h264] [-a audio.aac] [-f fps]
//
// Port 0 (the default) takes a free port; the URL line tells which.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtsp/live_media.h"

namespace {

// A file that cannot be opened and an empty one both give an empty vector; main reports either as
// unreadable.
std::vector<uint8_t> readFile(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

// The byte stream of a file, in pieces, for ever (back to the start at its end).
class LoopingByteSource : public FramedSource {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the source. It belongs to main,
  // which stays in the event loop.
  LoopingByteSource(UsageEnvironment& env, const std::vector<uint8_t>& data) : FramedSource(env), fData(data) {}
  unsigned maxFrameSize() const override { return 65536; }

 protected:
  void doGetNextFrame() override {
    // Without this test an empty file would deliver zero bytes over and over.
    if (fData.empty()) {
      handleClosure();
      return;
    }
    // Going back waits for the next call, so no piece spans the end of the file. With 100000 bytes
    // and room for 65536, the pieces are 65536, then 34464, then 65536 from the start again.
    if (fPos == fData.size()) fPos = 0;
    size_t n = fData.size() - fPos;
    if (n > fMaxSize) n = fMaxSize;
    memcpy(fTo, fData.data() + fPos, n);
    fPos += n;
    fFrameSize = static_cast<unsigned>(n);
    fPresentationTime = {0, 0};
    // Must come last: it runs the reader's callback, which may ask for the next piece at once, so
    // position, size and time have to be final.
    FramedSource::afterGetting(this);
  }

 private:
  const std::vector<uint8_t>& fData;
  size_t fPos = 0;
};

// Derives from the framer just to reach fFrameRate. The constructor body runs after the base
// constructor, so the rate from the command line replaces the value set there.
class FixedRateH264Framer : public H264VideoStreamFramer {
 public:
  FixedRateH264Framer(UsageEnvironment& env, FramedSource* in, double fps)
      : H264VideoStreamFramer(env, in, True, False) {
    fFrameRate = fps;
  }
};

// Finds the first SPS and PPS of an Annex-B stream.
void findParameterSets(const std::vector<uint8_t>& d, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
  // Offsets of the first byte after each 00 00 01. The search ends after 64 start codes, so the
  // parameter sets have to come early in the file.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= d.size() && starts.size() < 64; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's own step, this resumes right after the start code.
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends before the next 00 00 01, and zeros before that are dropped, including the extra
    // one of a four-byte start code. In 00 00 00 01 67 aa 00 00 00 01 68 the starts are 4 and 10;
    // the end moves from 7 to 6 and leaves 67 aa.
    size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (e > b && d[e - 1] == 0) --e;
    if (b >= e) continue;
    // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS, and 0x68 gives
    // 8, a PPS.
    uint8_t type = d[b] & 0x1F;
    if (type == 7 && sps.empty()) sps.assign(d.begin() + b, d.begin() + e);
    if (type == 8 && pps.empty()) pps.assign(d.begin() + b, d.begin() + e);
  }
}

class VideoSubsession : public OnDemandServerMediaSubsession {
 public:
  VideoSubsession(UsageEnvironment& env, const std::vector<uint8_t>& data, double fps)
      : OnDemandServerMediaSubsession(env, True), fData(data), fFps(fps) {
    // Done once here, so the sets are ready whenever a sink is created.
    findParameterSets(fData, fSPS, fPPS);
  }

 protected:
  FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
    estBitrate = 8000;
    // Bytes flow from the looping source through the framer, which cuts them into NAL units; the
    // framer owns its input and closes it with itself.
    return new FixedRateH264Framer(envir(), new LoopingByteSource(envir(), fData), fFps);
  }
  RTPSink* createNewRTPSink(Groupsock* gs, unsigned char pt, FramedSource*) override {
    // Must be set before the sink is created, since the sink sizes its output buffer from it; a
    // large key frame needs the room.
    OutPacketBuffer::maxSize = 524288;
    return H264VideoRTPSink::createNew(envir(), gs, pt, fSPS.data(), static_cast<unsigned>(fSPS.size()),
                                       fPPS.data(), static_cast<unsigned>(fPPS.size()));
  }

 private:
  const std::vector<uint8_t>& fData;
  double fFps;
  std::vector<uint8_t> fSPS, fPPS;
};

// Indexed by the four-bit sampling frequency index of an ADTS header. The zeros mark indexes
// without a rate, for which main uses 44100.
const int kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                           16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// One ADTS frame's payload per delivery, paced at 1024 samples a frame.
class LoopingAdtsSource : public FramedSource {
 public:
  LoopingAdtsSource(UsageEnvironment& env, const std::vector<uint8_t>& data, int rate)
      : FramedSource(env), fData(data), fRate(rate) {}

 protected:
  void doGetNextFrame() override {
    // The first try tests the current position, the second the start of the file after a rewind.
    for (int tries = 0; tries < 2; ++tries) {
      if (fPos + 7 <= fData.size() && fData[fPos] == 0xFF && (fData[fPos + 1] & 0xF0) == 0xF0) break;
      fPos = 0;  // end of file or lost sync: from the start again
    }
    if (fPos + 7 > fData.size() || fData[fPos] != 0xFF) {
      handleClosure();
      return;
    }
    const uint8_t* h = fData.data() + fPos;
    // The 13-bit length counts the header too and is spread over three bytes: with h[3]=0x80,
    // h[4]=0x2E and h[5]=0x7F it is 0 + 368 + 3 = 371.
    size_t frameLen = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
    // A set low bit means no checksum: 0xF1 has a 7-byte header, 0xF0 one of 9 bytes.
    size_t hdr = (h[1] & 1) ? 7 : 9;
    // Also keeps frameLen - hdr below from wrapping around. Moving fPos to the end makes the next
    // call rewind.
    if (frameLen < hdr || fPos + frameLen > fData.size()) {
      fPos = fData.size();
      fFrameSize = 0;
    } else {
      size_t n = frameLen - hdr;
      fNumTruncatedBytes = n > fMaxSize ? static_cast<unsigned>(n - fMaxSize) : 0;
      if (n > fMaxSize) n = fMaxSize;
      memcpy(fTo, h + hdr, n);
      fFrameSize = static_cast<unsigned>(n);
      // Advances by the whole frame even if its payload was cut, so that fPos lands on the next
      // header.
      fPos += frameLen;
    }
    // Only the first frame takes the wall clock; later times are counted from it, so late
    // deliveries do not shift the timestamps.
    if (fNextUs == 0) {
      timeval now;
      gettimeofday(&now, nullptr);
      fNextUs = now.tv_sec * 1e6 + now.tv_usec;
    }
    fPresentationTime.tv_sec = static_cast<long>(fNextUs / 1e6);
    fPresentationTime.tv_usec = static_cast<long>(fNextUs - fPresentationTime.tv_sec * 1e6);
    // At 48000 Hz this is 21333.33 microseconds. fNextUs keeps the fraction, so rounding does not
    // add up; only the duration is cut to 21333.
    double step = 1024e6 / fRate;
    fNextUs += step;
    fDurationInMicroseconds = static_cast<unsigned>(step);
    FramedSource::afterGetting(this);
  }

 private:
  const std::vector<uint8_t>& fData;
  int fRate;
  size_t fPos = 0;
  double fNextUs = 0;
};

class AudioSubsession : public OnDemandServerMediaSubsession {
 public:
  AudioSubsession(UsageEnvironment& env, const std::vector<uint8_t>& data, int rate, int channels,
                  const std::string& config)
      : OnDemandServerMediaSubsession(env, True), fData(data), fRate(rate), fChannels(channels), fConfig(config) {}

 protected:
  FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
    estBitrate = 192;
    return new LoopingAdtsSource(envir(), fData, fRate);
  }
  RTPSink* createNewRTPSink(Groupsock* gs, unsigned char pt, FramedSource*) override {
    return MPEG4GenericRTPSink::createNew(envir(), gs, pt, fRate, "audio", "AAC-hbr", fConfig.c_str(),
                                          static_cast<unsigned>(fChannels));
  }

 private:
  const std::vector<uint8_t>& fData;
  int fRate, fChannels;
  std::string fConfig;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double fps = 25;
  const char* name = "test";
  const char* videoPath = nullptr;
  const char* audioPath = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "-p")) port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "-n")) name = argv[i + 1];
    else if (!strcmp(argv[i], "-v")) videoPath = argv[i + 1];
    else if (!strcmp(argv[i], "-a")) audioPath = argv[i + 1];
    else if (!strcmp(argv[i], "-f")) fps = atof(argv[i + 1]);
    else {
      fprintf(stderr, "usage: %s [-p port] [-n name] [-v video.h264] [-a audio.aac] [-f fps]\n", argv[0]);
      return 2;
    }
  }
  std::vector<uint8_t> video, audio;
  if (videoPath != nullptr && (video = readFile(videoPath)).empty()) {
    fprintf(stderr, "cannot read %s\n", videoPath);
    return 1;
  }
  // An ADTS header takes at least 7 bytes, and the code below reads its third and fourth.
  if (audioPath != nullptr && (audio = readFile(audioPath)).size() < 7) {
    fprintf(stderr, "cannot read %s\n", audioPath);
    return 1;
  }

  TaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
  UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
  RTSPServer* server = RTSPServer::createNew(*env, Port(static_cast<portNumBits>(port)), nullptr, 65);
  if (server == nullptr) {
    *env << "cannot start the RTSP server: " << env->getResultMsg() << "\n";
    return 1;
  }
  ServerMediaSession* sms = ServerMediaSession::createNew(*env, name, nullptr, "Session from /videostream");
  // The first frame's header describes the whole file; a later change of rate or channels is not
  // noticed.
  if (!audio.empty()) {
    const uint8_t* h = audio.data();
    // The two-bit profile is one less than the MPEG-4 object type, so profile 1 becomes 2, AAC LC.
    int objectType = ((h[2] >> 6) & 3) + 1;
    int sfi = (h[2] >> 2) & 15;
    int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    int rate = kAacRates[sfi] ? kAacRates[sfi] : 44100;
    char config[8];
    // Packs 5 bits of object type, 4 of rate index and 4 of channels into two bytes. AAC LC at
    // 44100 Hz in stereo (2, 4, 2) gives "1210".
    snprintf(config, sizeof config, "%02X%02x", (objectType << 3) | (sfi >> 1), ((sfi << 7) | (channels << 3)) & 0xFF);
    sms->addSubsession(new AudioSubsession(*env, audio, rate, channels, config));
  }
  if (!video.empty()) sms->addSubsession(new VideoSubsession(*env, video, fps));
  server->addServerMediaSession(sms);
  char* url = server->rtspURL(sms);
  printf("url: %s\n", url);
  // The loop below does not return, so a URL left in the buffer of a piped stdout would not reach
  // the reader.
  fflush(stdout);
  // rtspURL returns a new[] string that the caller must free.
  delete[] url;
  scheduler->doEventLoop();
  return 0;
}
