// The RTSP glue's ring sources: AAC frames with their ADTS headers stripped,
// and H.264 frames cut into NAL units by the glue's framer, pulled on a
// scheduler whose clock the target moves on (no real waits).
// Input: a byte with the size of the reader's buffer, then frames as
// [kind][length, 2 bytes LE][bytes]; kind bit 0: audio, bit 1: key frame.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/rtsp_glue/webcam_media.h"
#include "rtsp/live_media.h"

namespace {

int64_t gNow = 1000000;

struct Pull {
  bool got = false;
  bool closed = false;
};

void afterGetting(void* p, unsigned, unsigned, timeval, unsigned) { static_cast<Pull*>(p)->got = true; }
void onClose(void* p) { static_cast<Pull*>(p)->closed = true; }

// Pulls from the source until it has had nothing to give for a few passes.
void drain(BasicTaskScheduler* sched, FramedSource* s, std::vector<uint8_t>& buf) {
  for (int frames = 0; frames < 100000; frames++) {
    Pull p;
    s->getNextFrame(buf.data(), static_cast<unsigned>(buf.size()), afterGetting, &p, onClose, &p);
    for (int pass = 0; pass < 4 && !p.got && !p.closed; pass++) {
      gNow += 2000;
      sched->SingleStep();
    }
    if (!p.got) {
      s->stopGettingFrames();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BasicTaskScheduler* sched = BasicTaskScheduler::createNew(10000, [] { return gNow; });
  static UsageEnvironment* env = BasicUsageEnvironment::createNew(*sched);
  if (size < 1) return 0;
  Qel_Ring_Buffer* video = qel_ring_buffer_send_init(0x40000, QEL_MMNP_PACK_RAW, nullptr);
  Qel_Ring_Buffer* audio = qel_ring_buffer_send_init(QEL_RING_AUDIO_SIZE, QEL_MMNP_PACK_RAW, nullptr);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int32_t samplerate = 48000;
  uint16_t fps = 25;
  std::atomic<int> quit{0};
  int counter = 0;
  common_args args = {video, audio, &samplerate, 0, &fps, &quit, &counter, &mutex};

  auto* aac = new ADTSAudioStreamerSource(*env, 2, 48000, &args);
  auto* h264 = QELH264VideoStreamFramer::createNew(*env, 25, new WebcamFrameSource(*env, 25, &args), False);

  uint32_t sec = 100;
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t kind = data[at];
    size_t n = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (n > size - at) n = size - at;
    Qel_Mmnp_AvData av{};
    av.type = (kind & 1) ? QEL_MMNP_FRAME_AAC : (kind & 2) ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
    av.data = const_cast<unsigned char*>(data + at);
    av.len = static_cast<int32_t>(n);
    av.tv_sec = sec++;
    qel_ring_buffer_putdata((kind & 1) ? audio : video, &av);
    at += n;
  }

  std::vector<uint8_t> buf(16 + data[0] * 64u);
  drain(sched, aac, buf);
  drain(sched, h264, buf);
  Medium::close(h264);
  Medium::close(aac);
  qel_ring_buffer_close(video);
  qel_ring_buffer_close(audio);
  pthread_mutex_destroy(&mutex);
  return 0;
}
