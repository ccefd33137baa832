/*
 * Feeds H.264 and AAC frames from the channel's rings into live555 streams. The subsessions build
 * the SDP text and, per stream, a source and an RTP sink; video puts a framer between the two,
 * while audio hands out its source directly. A source reads its ring through a claimed reader slot
 * and, when the ring is empty, waits for a wake or a timer on the event loop. Both subsessions and
 * their sources share one common_args, through which live rates, the stop flag and the client
 * counter reach them. Apart from the ring's wake callback, the code expects to run on the loop
 * thread.
 */
#include "libsrc/rtsp_glue/webcam_media.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/mono_clock.h"
#include "libsrc/qmn_log.h"

// The position of a rate is the 4-bit frequency index written into the AAC config, so the order
// must not change. The three zeros fill indexes that stand for no rate.
const int samplingFrequencyTable[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Packs object type (5 bits), frequency index (4) and channels (4) into two bytes. For 48000 Hz
// mono the index is 3, so b0 is 0x10 | 1 = 0x11, b1 is the low byte of 0x180 | 0x08 = 0x88, and
// out holds "1188".
int qmn_aac_config(int samplerate, int channels, char* out) {
  const int objectType = 2;  // AAC-LC
  int index = 16;
  for (int i = 0; i < 16; i++) {
    // The test for zero keeps a sample rate of 0 from matching one of the filler entries; it goes
    // to the explicit form instead.
    if (samplingFrequencyTable[i] != 0 && samplingFrequencyTable[i] == samplerate) {
      index = i;
      break;
    }
  }
  if (index < 16) {
    const unsigned b0 = static_cast<unsigned>((objectType << 3) | (index >> 1));
    const unsigned b1 = static_cast<unsigned>((index << 7) | (channels << 3)) & 0xFF;
    snprintf(out, 11, "%02X%02x", b0, b1);
    return 2;
  }
  // Explicit frequency (index 15): object type 5 bits, 15 in 4 bits, the rate
  // in 24 bits, channel configuration 4 bits, then three zero GA flags.
  const uint64_t rate = static_cast<uint32_t>(samplerate) & 0xFFFFFF;
  // The fields add up to 40 bits, which is why the object type starts at bit 35. 50000 Hz (0xC350)
  // stereo gives the bytes 17 80 61 a8 10.
  const uint64_t bits = (uint64_t(objectType) << 35) | (uint64_t(15) << 31) | (rate << 7) |
                        (uint64_t(channels & 0xF) << 3);
  unsigned b[5];
  for (int i = 0; i < 5; i++) b[i] = static_cast<unsigned>((bits >> (32 - 8 * i)) & 0xFF);
  snprintf(out, 11, "%02X%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4]);
  return 5;
}

// At 25 frames a second the period is 40000 us and the result 39000; at 2000 the period is 500 us
// and the result 0. The subtraction is guarded because the type is unsigned and would wrap to a
// huge delay.
unsigned qmn_video_frame_duration(double fps) {
  if (fps <= 0) fps = 25.0;
  const unsigned period = static_cast<unsigned>(1000000.0 / fps);
  // The source asks for the next frame a little early; above 1000 frames a
  // second there is no millisecond to spare.
  return period > 1000 ? period - 1000 : 0;
}

// The lowest bit of the second byte is ADTS's protection_absent flag: 0xF1 means no CRC and 7
// bytes, 0xF0 means a CRC and 9 bytes.
int qmn_adts_header_size(unsigned char second_byte) { return (second_byte & 1) ? 7 : 9; }

namespace {

struct timeval now_of_day() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

// An AAC-LC frame holds 1024 samples, so 48000 Hz gives 21333 us. The rate must not be 0; both
// callers pass only positive rates.
unsigned audio_frame_duration(int rate) { return static_cast<unsigned>(1024000000LL / rate); }

// The ring's hand-off times are on the monotonic clock; RTP and its sender
// reports take presentation times as times of day. Each source fixes the
// difference when it is made, so its stream stays steady if the clock is set.
int64_t day_minus_mono_us() {
  const struct timeval day = now_of_day();
  return static_cast<int64_t>(day.tv_sec) * 1000000 + day.tv_usec - qel_mono_us();
}

// A hand-off time as a time of day; zero (no time given) is now.
struct timeval presentation_time(uint32_t sec, uint32_t usec, int64_t offset_us) {
  if (sec == 0 && usec == 0) return now_of_day();
  // Adding in whole microseconds lets the fraction carry into the seconds: 10 s and 900000 us with
  // an offset of 200000 us becomes 11 s and 100000 us.
  const int64_t t = static_cast<int64_t>(sec) * 1000000 + usec + offset_us;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(t / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t % 1000000);
  return tv;
}

}  // namespace

// ---- waking a source ----

namespace {
// The Part's polling periods of an empty ring, kept where no wake can be had.
constexpr int64_t kVideoPollUs = 2000;
constexpr int64_t kAudioPollUs = 1000;
}  // namespace

// Gives true when a put into the ring will wake the source, and false when the caller has to poll.
// The set-up is tried once per source: if there is no trigger, or the ring refuses the wake,
// fTrigger stays 0 and every later call gives false.
bool SourceWake::arm(UsageEnvironment& env, Qel_Ring_Buffer* ring, int slot, TaskFunc* handler, void* source) {
  if (!fTried) {
    // Made at the first look, so that a description's source (which never
    // reads) takes no trigger.
    fTried = true;
    fScheduler = &env.taskScheduler();
    fSource = source;
    fTrigger = fScheduler->createEventTrigger(handler);
    if (fTrigger != 0 && !fWake.attach(ring, slot, fire, this)) {
      fScheduler->deleteEventTrigger(fTrigger);
      fTrigger = 0;
    }
  }
  if (fTrigger == 0) return false;
  fWake.arm();
  return true;
}

// Runs on the thread that puts the frame, so it must not touch the source itself. triggerEvent is
// the scheduler call meant for use from other threads; the handler then runs on the loop.
void SourceWake::fire(void* self) {
  auto* w = static_cast<SourceWake*>(self);
  w->fScheduler->triggerEvent(w->fTrigger, w->fSource);
}

void SourceWake::stop() {
  // No put runs fire once the wake is detached; deleting the trigger then
  // drops one that fired but has not been handled.
  fWake.detach();
  // fScheduler is set only by the first arm, so a source that never read must not get past this
  // test.
  if (fTrigger != 0) fScheduler->deleteEventTrigger(fTrigger);
  fTrigger = 0;
}

// ---- connection counter ----

ConnCounterUpdates::~ConnCounterUpdates() {
  // The pending retry holds a pointer to this object and has to go before the object does.
  fEnv.taskScheduler().unscheduleDelayedTask(fTask);
  // One last attempt without blocking; updates still queued are dropped if another thread holds
  // the mutex at this moment.
  if (!fOps.empty() && fMutex && pthread_mutex_trylock(fMutex) == 0) {
    for (int op : fOps) {
      if (op == 0) *fCounter = 0;
      else if (op > 0 || *fCounter > 0) *fCounter += op;
    }
    pthread_mutex_unlock(fMutex);
  }
}

// Op 0 resets the counter, a positive op adds, and a negative op counts only while the counter is
// above 0. They are applied in the order queued: from 0, the ops -1 then 1 leave 1. Without a
// counter the op is ignored.
void ConnCounterUpdates::queue(int op) {
  if (!fCounter) return;
  fOps.push_back(op);
  flush();
}

void ConnCounterUpdates::flush() {
  if (fOps.empty()) return;
  // The loop must not block on this mutex. The caller of _rtsp_addmoreurl holds it while waiting
  // for a loop job, and that job constructs a video subsession, whose counter reset comes through
  // here; a plain lock would leave both threads waiting for each other. The ops stay queued and
  // are tried again after 1 ms, with at most one retry pending.
  if (fMutex && pthread_mutex_trylock(fMutex) != 0) {
    if (!fTask) fTask = fEnv.taskScheduler().scheduleDelayedTask(1000, retry, this);
    return;
  }
  for (int op : fOps) {
    if (op == 0) *fCounter = 0;
    else if (op > 0 || *fCounter > 0) *fCounter += op;
  }
  if (fMutex) pthread_mutex_unlock(fMutex);
  fOps.clear();
}

void ConnCounterUpdates::retry(void* self) {
  auto* u = static_cast<ConnCounterUpdates*>(self);
  // The token is spent once the task runs. If it kept its value, a flush that fails again would
  // take it for a pending retry and schedule nothing.
  u->fTask = nullptr;
  u->flush();
}

// ---- H.264 subsession ----

WebcamOndemandMediaSubsession* WebcamOndemandMediaSubsession::createNew(UsageEnvironment& env, int frameRate,
                                                                        common_args* args) {
  return new WebcamOndemandMediaSubsession(env, frameRate, args);
}

WebcamOndemandMediaSubsession::WebcamOndemandMediaSubsession(UsageEnvironment& env, int frameRate,
                                                             common_args* args)
    : OnDemandServerMediaSubsession(env, True, 6970, False),
      fArgs(args),
      fCounter(env, args ? args->conn_counter : nullptr, args ? args->mutex : nullptr),
      fFrameRate(frameRate) {
  // Each new video subsession starts the shared client counter from 0, as soon as the mutex can be
  // had.
  fCounter.reset();
  fprintf(stderr, "[%d] %s .... calling, fps=%d\n", gettid(), __func__, frameRate);
}

WebcamOndemandMediaSubsession::~WebcamOndemandMediaSubsession() {
  fprintf(stderr, "~[%d] %s .... calling\n", gettid(), __func__);
}

char const* WebcamOndemandMediaSubsession::sdpLines() {
  // The session description asks each subsession twice per DESCRIBE, so
  // every second call is one more client on its way.
  static unsigned calltimes = 0;
  if (++calltimes % 2 == 0) fCounter.increment();
  // Done before the base call, because building the description creates a source through
  // createNewStreamSource, which takes fFrameRate. A live value of 0 leaves the current rate in
  // place.
  if (fArgs && fArgs->framerate) {
    const int live = qmn_live_load(fArgs->framerate);
    if (live != 0 && live != fFrameRate) {
      fprintf(stderr, "[%d] %s .... set framerate=%d \n", gettid(), __func__, live);
      SetFramerate(live);
    }
  }
  return OnDemandServerMediaSubsession::sdpLines();
}

void WebcamOndemandMediaSubsession::deleteStream(unsigned clientSessionId, void*& streamToken) {
  fCounter.decrementIfPositive();
  OnDemandServerMediaSubsession::deleteStream(clientSessionId, streamToken);
}

char const* WebcamOndemandMediaSubsession::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
  // Taken at once: the parameter sets come with every key frame in the stream.
  const char* line = rtpSink ? rtpSink->auxSDPLine() : nullptr;
  // Copied into a member so that the returned pointer stays valid after the call, until the next
  // one. Before the sink knows the parameter sets it has no line, and the result is an empty
  // string.
  fAuxSDPLine = line ? line : "";
  fprintf(stderr, "mp_sdp_line=%s ==end \n", fAuxSDPLine.c_str());
  return fAuxSDPLine.c_str();
}

// Session id 0 marks the source made only to build the description. The framer takes over the
// source, and the caller closes the framer through closeStreamSource.
FramedSource* WebcamOndemandMediaSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                   unsigned& estBitrate) {
  // live555 takes this estimate in kilobits per second, so this is 10 Mbit/s.
  estBitrate = 10000;
  auto* source = new WebcamFrameSource(envir(), fFrameRate, fArgs);
  // A description's source never reads; a client's stream without a reader
  // slot would never deliver, so its set-up fails instead.
  if (clientSessionId != 0 && !source->hasReaderSlot()) {
    envir().setResultMsg("no free reader slot on the video ring");
    // live555 objects are registered by name in their environment, so they are closed through
    // Medium and not deleted directly.
    Medium::close(source);
    return nullptr;
  }
  QELH264VideoStreamFramer* framer = QELH264VideoStreamFramer::createNew(envir(), fFrameRate, source, False);
  // Kept so that SetFramerate can reach running streams; closeStreamSource must take it out again.
  fFramers.insert(framer);
  return framer;
}

void WebcamOndemandMediaSubsession::closeStreamSource(FramedSource* inputSource) {
  // Erased before the base class destroys the framer, or SetFramerate would later follow a
  // dangling pointer. The cast holds because createNewStreamSource hands out only this framer
  // type.
  fFramers.erase(static_cast<QELH264VideoStreamFramer*>(inputSource));
  OnDemandServerMediaSubsession::closeStreamSource(inputSource);
}

RTPSink* WebcamOndemandMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock,
                                                         unsigned char rtpPayloadTypeIfDynamic, FramedSource*) {
  // A sink allocates its packet buffer while it is constructed, using this global limit, so the
  // limit has to be set first. A frame above it would be cut.
  OutPacketBuffer::maxSize = QMN_RTSP_MAX_FRAME;
  return H264VideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
}

// fFrameRate serves streams made later, the loop those already running. A rate of 0 or less is
// stored too: running framers ignore it, and new sources and framers fall back to 25.
int WebcamOndemandMediaSubsession::SetFramerate(int frameRate) {
  fFrameRate = frameRate;
  for (QELH264VideoStreamFramer* f : fFramers) f->SetFramerate(frameRate);
  return 0;
}

// ---- AAC subsession ----

WebcamOndemandAudioSubsession* WebcamOndemandAudioSubsession::createNew(UsageEnvironment& env, int sampleRate,
                                                                        int channels, common_args* args) {
  return new WebcamOndemandAudioSubsession(env, sampleRate, channels, args);
}

WebcamOndemandAudioSubsession::WebcamOndemandAudioSubsession(UsageEnvironment& env, int sampleRate, int channels,
                                                             common_args* args)
    : OnDemandServerMediaSubsession(env, True, 6970, False), fSampleRate(sampleRate), fChannels(channels),
      fArgs(args) {
  fprintf(stderr, "Audio[%d] %s .... calling\n", gettid(), __func__);
  // Marks the live rate as seen in the shared arguments. The rate it may set is then replaced by
  // the constructor's own argument, with 44100 standing in for 0 or less.
  refreshSampleRate();
  fSampleRate = sampleRate > 0 ? sampleRate : 44100;
}

WebcamOndemandAudioSubsession::~WebcamOndemandAudioSubsession() {
  fprintf(stderr, "~A[%d] %s .... calling\n", gettid(), __func__);
}

// Takes over the live rate only when it differs from the last one seen. With 44100 seen and 48000
// live, both fSampleRate and last_samplerate become 48000, and the next call changes nothing. A
// live value of 0 or less selects 44100.
void WebcamOndemandAudioSubsession::refreshSampleRate() {
  if (!fArgs || !fArgs->samplerate) return;
  const int live = qmn_live_load(fArgs->samplerate);
  if (live != fArgs->last_samplerate) {
    fArgs->last_samplerate = live;
    fSampleRate = live > 0 ? live : 44100;
    fprintf(stderr, "[%s]rtsp get new samplerate=%d \n", __func__, fSampleRate);
  }
}

char const* WebcamOndemandAudioSubsession::sdpLines() {
  // Built anew for every description, with the current sample rate.
  if (fSDPLines) {
    fprintf(stderr, "[%s]:Delete fSDPLines \n", __func__);
    // The base class returns this string as long as it is set. Clearing it makes the base build a
    // new source and sink, and both of those steps refresh the sample rate.
    delete[] fSDPLines;
    fSDPLines = nullptr;
  } else {
    fprintf(stderr, "[%s]:First time!! \n", __func__);
  }
  return OnDemandServerMediaSubsession::sdpLines();
}

FramedSource* WebcamOndemandAudioSubsession::createNewStreamSource(unsigned clientSessionId,
                                                                   unsigned& estBitrate) {
  estBitrate = 192;
  // Comes before the source is made, since the frame duration is worked out from this rate.
  refreshSampleRate();
  auto* source = new ADTSAudioStreamerSource(envir(), fChannels, fSampleRate, fArgs);
  if (clientSessionId != 0 && !source->hasReaderSlot()) {
    envir().setResultMsg("no free reader slot on the audio ring");
    Medium::close(source);
    return nullptr;
  }
  return source;
}

RTPSink* WebcamOndemandAudioSubsession::createNewRTPSink(Groupsock* rtpGroupsock,
                                                         unsigned char rtpPayloadTypeIfDynamic, FramedSource*) {
  OutPacketBuffer::maxSize = QMN_RTSP_MAX_FRAME;
  refreshSampleRate();
  // Room for the ten hex digits of the five-byte config and the closing zero.
  char config[11];
  qmn_aac_config(fSampleRate, fChannels, config);
  fprintf(stderr, "Audio[%d] %s configstr=%s \n", gettid(), __func__, config);
  return MPEG4GenericRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic,
                                        static_cast<uint32_t>(fSampleRate), "audio", "AAC-hbr", config,
                                        static_cast<unsigned>(fChannels));
}

// ---- video source ----

WebcamFrameSource::WebcamFrameSource(UsageEnvironment& env, double fps, common_args* args)
    : FramedSource(env),
      fFrameRate(fps > 0 ? fps : 25.0),
      fDurationUs(qmn_video_frame_duration(fFrameRate)),
      fRing(args ? args->video_ring : nullptr),
      fSlot(QEL_RING_NO_SLOT),
      fQuit(args ? args->quit_flag : nullptr),
      fCounter(args ? args->conn_counter : nullptr),
      fMutex(args ? args->mutex : nullptr),
      fClockOffsetUs(day_minus_mono_us()) {
  // Find and register the slot in one step: two sources made at once must
  // not both take the same free slot.
  if (fRing) fSlot = qel_ring_buffer_claimthread(fRing);
  // Without a slot the object still exists: createNewStreamSource checks hasReaderSlot, and a read
  // would end the stream at once.
  const int ret = fSlot == QEL_RING_NO_SLOT ? -1 : 0;
  QMN_DEBUG("fps=%f, durationus=%u, ret=%d, regist ID=%d to video buffer[@%p]\n", fFrameRate, fDurationUs, ret,
            fSlot, static_cast<void*>(fRing));
}

WebcamFrameSource::~WebcamFrameSource() {
  // The wake is tied to the reader slot, so it is stopped before the slot is given back. The
  // delayed task must go as well, since it would call into the destroyed source.
  fWake.stop();
  if (fSlot != QEL_RING_NO_SLOT) {
    const int ret = qel_ring_buffer_unregthread(fRing, fSlot);
    QMN_DEBUG("ret=%d, unregist ID=%d from video buffer[@%p]\n", ret, fSlot, static_cast<void*>(fRing));
  }
  envir().taskScheduler().unscheduleDelayedTask(fTask);
}

// Changes the duration reported from the next delivered frame on. A rate of 0 or less is ignored.
int WebcamFrameSource::SetFramerate(double fps) {
  if (fps <= 0) return 0;
  fFrameRate = fps;
  fDurationUs = qmn_video_frame_duration(fps);
  return 0;
}

void WebcamFrameSource::doGetNextFrame() { getNextFrame1(); }

void WebcamFrameSource::getNextFrame(void* self) {
  auto* s = static_cast<WebcamFrameSource*>(self);
  s->fTask = nullptr;
  s->getNextFrame1();
}

void WebcamFrameSource::frameArrived(void* self) {
  auto* s = static_cast<WebcamFrameSource*>(self);
  // A trigger can be handled after the timer has already delivered the frame. Going on without an
  // open request would write into a buffer the reader has not offered again.
  if (!s->fWaiting) return;  // it has found the frame on its own meanwhile
  // Cancels the fallback timer, which would otherwise start a second read for the same request.
  s->envir().taskScheduler().unscheduleDelayedTask(s->fTask);
  s->getNextFrame1();
}

// Each request ends in one of three ways: closure on stop or without a slot, a delivered frame, or
// a wait that comes back here through the wake or the timer.
void WebcamFrameSource::getNextFrame1() {
  if ((fQuit && fQuit->load(std::memory_order_relaxed)) || fSlot == QEL_RING_NO_SLOT) {
    fWaiting = false;
    handleClosure();
    return;
  }
  unsigned char* data;
  unsigned size;
  // Bytes left from a frame that did not fit go out before the ring is read again, under the same
  // presentation time. With fMaxSize 524288, a frame of 600000 bytes goes out as 524288 and then
  // 75712 bytes. fRest points into the ring's memory and is not a copy.
  if (fRestSize > 0) {
    printf("Use lastfram buf ");
    data = fRest;
    size = fRestSize;
    fPresentationTime = fRestTime;
  } else {
    fPresentationTime = {0, 0};
    int len = 0;
    uint32_t sec = 0, usec = 0;
    // Armed before looking into the ring: a frame put between the look and the wait then still
    // triggers frameArrived.
    const bool woken = fWake.arm(envir(), fRing, fSlot, frameArrived, this);
    data = qel_ring_buffer_send_addr(fRing, &len, nullptr, &sec, &usec, fSlot);
    if (!data || len <= 0) {
      fWaiting = true;
      // The timer is set even when a wake is armed, so the source looks again if no wake comes.
      // Whichever runs first does the read.
      fTask = envir().taskScheduler().scheduleDelayedTask(woken ? QMN_RING_WAKE_FALLBACK_US : kVideoPollUs,
                                                          getNextFrame, this);
      return;
    }
    fWake.disarm();
    size = static_cast<unsigned>(len);
    fPresentationTime = presentation_time(sec, usec, fClockOffsetUs);
  }
  fDurationInMicroseconds = fDurationUs;
  if (size > fMaxSize) {
    printf("frameSize[%d] too large !! \n", static_cast<int>(size));
    fFrameSize = fMaxSize;
    fNumTruncatedBytes = size - fMaxSize;
    fRest = data + fMaxSize;
    fRestSize = size - fMaxSize;
    fRestTime = fPresentationTime;
  } else {
    fFrameSize = size;
    fNumTruncatedBytes = 0;
    fRest = nullptr;
    fRestSize = 0;
  }
  memcpy(fTo, data, fFrameSize);
  // Cleared before afterGetting, which may ask for the next frame at once and so set the flag
  // again; clearing it afterwards would make frameArrived ignore the wake for that request.
  fWaiting = false;
  FramedSource::afterGetting(this);
}

void WebcamFrameSource::doGetH264data() {
  int idle = 0;
  if (fCounter && fMutex) {
    pthread_mutex_lock(fMutex);
    idle = *fCounter == 0;
    pthread_mutex_unlock(fMutex);
  }
  if (idle && fSlot != QEL_RING_NO_SLOT) {
    int len = 0;
    qel_ring_buffer_send_addr(fRing, &len, nullptr, nullptr, nullptr, fSlot);
  }
  fprintf(stderr, "[%d] %s .... calling to_delay= %d (us)\n", gettid(), __func__, static_cast<int>(fDrainUs));
  fTask = envir().taskScheduler().scheduleDelayedTask(fDrainUs, getH264data, this);
}

void WebcamFrameSource::getH264data(void* self) {
  auto* s = static_cast<WebcamFrameSource*>(self);
  s->fTask = nullptr;
  s->doGetH264data();
}

// ---- audio source ----

ADTSAudioStreamerSource::ADTSAudioStreamerSource(UsageEnvironment& env, int channels, int sampleRate,
                                                 common_args* args)
    : FramedSource(env),
      fSampleRate(sampleRate > 0 ? sampleRate : 44100),
      fDurationUs(audio_frame_duration(fSampleRate)),
      fRing(args ? args->audio_ring : nullptr),
      fSlot(QEL_RING_NO_SLOT),
      fQuit(args ? args->quit_flag : nullptr),
      fLiveSampleRate(args ? args->samplerate : nullptr),
      fClockOffsetUs(day_minus_mono_us()) {
  fprintf(stderr, "Audio[%d] %s .... calling set samplerate=%d\n", gettid(), __func__, fSampleRate);
  if (fRing) fSlot = qel_ring_buffer_claimthread(fRing);
  const int ret = fSlot == QEL_RING_NO_SLOT ? -1 : 0;
  QMN_DEBUG("sample=%d, durationus=%u, ret=%d, regist ID=%d to audio buffer[@%p]\n", fSampleRate, fDurationUs,
            ret, fSlot, static_cast<void*>(fRing));
}

ADTSAudioStreamerSource::~ADTSAudioStreamerSource() {
  // Same order as in the video source: wake, slot, then timer.
  fWake.stop();
  if (fSlot != QEL_RING_NO_SLOT) {
    const int ret = qel_ring_buffer_unregthread(fRing, fSlot);
    QMN_DEBUG("ret=%d, unregist ID=%d from audio buffer[@%p]\n", ret, fSlot, static_cast<void*>(fRing));
  }
  envir().taskScheduler().unscheduleDelayedTask(fTask);
}

void ADTSAudioStreamerSource::doGetNextFrame() { getNextFrame1(); }

void ADTSAudioStreamerSource::getNextFrame(void* self) {
  auto* s = static_cast<ADTSAudioStreamerSource*>(self);
  s->fTask = nullptr;
  s->getNextFrame1();
}

void ADTSAudioStreamerSource::frameArrived(void* self) {
  auto* s = static_cast<ADTSAudioStreamerSource*>(self);
  if (!s->fWaiting) return;
  s->envir().taskScheduler().unscheduleDelayedTask(s->fTask);
  s->getNextFrame1();
}

// Follows the video source's pattern, but strips the ADTS header, because this RTP format carries
// bare AAC frames and the decoder gets its settings from the SDP config.
void ADTSAudioStreamerSource::getNextFrame1() {
  if ((fQuit && fQuit->load(std::memory_order_relaxed)) || fSlot == QEL_RING_NO_SLOT) {
    fWaiting = false;
    handleClosure();
    return;
  }
  if (fLiveSampleRate) {
    const int live = qmn_live_load(fLiveSampleRate);
    // The live rate is checked on each read, so a change alters the frame duration of a running
    // stream without a new source.
    if (live > 0 && live != fSampleRate) {
      QMN_DEBUG("samplerate has been changed (%d -> %d)\n", fSampleRate, live);
      fSampleRate = live;
      fDurationUs = audio_frame_duration(live);
    }
  }
  fPresentationTime = {0, 0};
  unsigned char* data;
  int len = 0;
  int header = 0;
  uint32_t sec = 0, usec = 0;
  // A frame that is nothing but a header carries no audio: skip it.
  const bool woken = fWake.arm(envir(), fRing, fSlot, frameArrived, this);
  // The one arm above covers all rounds of this loop, which ends with a usable frame or an empty
  // ring.
  for (;;) {
    data = qel_ring_buffer_send_addr(fRing, &len, nullptr, &sec, &usec, fSlot);
    if (!data) {
      fWaiting = true;
      fTask = envir().taskScheduler().scheduleDelayedTask(woken ? QMN_RING_WAKE_FALLBACK_US : kAudioPollUs,
                                                          getNextFrame, this);
      return;
    }
    // Data under 2 bytes has no length flag to read, so it counts as all header and is skipped. A
    // 7-byte frame with 0xF1 as second byte is skipped too; one of 300 bytes gives 293 bytes of
    // payload.
    header = len >= 2 ? qmn_adts_header_size(data[1]) : len;
    if (len > header) break;
  }
  fWake.disarm();
  const unsigned payload = static_cast<unsigned>(len - header);
  fPresentationTime = presentation_time(sec, usec, fClockOffsetUs);
  // Unlike video, the part that does not fit is dropped and only reported in fNumTruncatedBytes.
  if (payload > fMaxSize) {
    printf("Audio frameSize[%d] too large !! \n", static_cast<int>(payload));
    fFrameSize = fMaxSize;
    fNumTruncatedBytes = payload - fMaxSize;
  } else {
    fFrameSize = payload;
    fNumTruncatedBytes = 0;
  }
  memcpy(fTo, data + header, fFrameSize);
  fDurationInMicroseconds = fDurationUs;
  fWaiting = false;
  FramedSource::afterGetting(this);
}

// ---- framer ----

QELH264VideoStreamFramer* QELH264VideoStreamFramer::createNew(UsageEnvironment& env, double fps,
                                                            FramedSource* inputSource,
                                                            Boolean includeStartCodeInOutput) {
  return new QELH264VideoStreamFramer(env, fps, inputSource, includeStartCodeInOutput);
}

QELH264VideoStreamFramer::QELH264VideoStreamFramer(UsageEnvironment& env, double fps, FramedSource* inputSource,
                                                   Boolean includeStartCodeInOutput)
    : H264VideoStreamFramer(env, inputSource, True, includeStartCodeInOutput) {
  // Set in the body because fFrameRate belongs to a base class and cannot be in this class's
  // initialiser list.
  fFrameRate = fps > 0 ? fps : 25.0;
}

// The input source is not closed here; live555's filter base class closes it after this body has
// run.
QELH264VideoStreamFramer::~QELH264VideoStreamFramer() {
  fprintf(stderr, "~[%d] %s .... calling\n", gettid(), __func__);
}

int QELH264VideoStreamFramer::SetFramerate(double fps) {
  fprintf(stderr, "[%d] %s .... calling fps=%f\n", gettid(), __func__, fps);
  if (fps <= 0) return 0;
  fFrameRate = fps;
  // The input is held as a general FramedSource, so the cast finds out whether it can take a rate.
  // This is the last link of the chain from changeFramerate through the subsession and the framer
  // to the source.
  if (auto* src = dynamic_cast<WebcamFrameSource*>(fInputSource)) src->SetFramerate(fps);
  return 0;
}
