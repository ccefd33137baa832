// The RTMP publisher's thread: reads the main ring as reader slot 0 and
// hands every record to the RtmpSender handle, which connects on demand.
// While disconnected, one record after each empty look at the ring triggers
// a connect attempt and the others are dropped, so a reconnect starts at a
// fresh point of the stream. After each record the connection status is
// copied into the publishing object (option 16). Between records the thread
// reads what the server sent (acknowledgements, pings, notices), so that a
// server that closed the connection or broke the protocol is dropped: when
// its socket has something to read (the thread sleeps on the socket together
// with the ring's frame signal), and at least every few records.
#include <librtmp/log.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/mono_clock.h"
#include "common/url_mask.h"
#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/ring_wake.h"
#include "libsrc/rtmp_sender.h"

namespace {

// What the thread reads of its environment.
struct RtmpSendRecord {
  std::atomic<int>* quit_flag;
  Qel_Ring_Buffer* ring;
  int slot;
  const char* url;
  int width, height, video_compress, frame_type;
  int bits;
  int32_t* samplerate;
  int channels, audio_compress;
  Qel_Mmnp_Object* hQmn;
};

// The thread's one view of the ring. A record is copied out of the ring,
// piece by piece with the ring's check that its writer has not reached it,
// before anything is sent: the sends of one record can block (a sequence
// header goes out before the key frame's slice is read), and a record the
// writer came round to meanwhile must never reach the server.
class RingReader {
 public:
  RingReader(Qel_Ring_Buffer* ring, int slot) : ring_(ring), slot_(slot) {}
  void attach() { qel_ring_buffer_regthread(ring_, slot_); }
  void detach() { qel_ring_buffer_unregthread(ring_, slot_); }

  struct Record {
    const unsigned char* data = nullptr;  // the reader's own copy
    int len = 0;
    int type = -1;
    uint32_t tv_sec = 0, tv_usec = 0;
  };
  enum Result { kEmpty, kRecord, kOvertaken };
  Result next(Record* r) {
    Qel_Ring_Held held;
    if (!qel_ring_buffer_send_held(ring_, &held, slot_)) return kEmpty;
    if (held.len <= 0) return kOvertaken;
    if (copy_.size() < static_cast<size_t>(held.len)) copy_.resize(static_cast<size_t>(held.len));
    for (int off = 0; off < held.len;) {
      const int n = qel_ring_buffer_copy_held(ring_, &held, off, copy_.data() + off);
      if (n <= 0) return kOvertaken;
      off += n;
    }
    r->data = copy_.data();
    r->len = held.len;
    r->type = held.type;
    r->tv_sec = held.tv_sec;
    r->tv_usec = held.tv_usec;
    return kRecord;
  }

 private:
  Qel_Ring_Buffer* ring_;
  int slot_;
  std::vector<unsigned char> copy_;
};

// Records sent at most before the server's messages are read, when the
// socket has not said it has any (a ring that never runs empty, say).
constexpr int kRecordsPerLook = 30;

void sleep_ms(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// Waits up to ms, in short steps, unless the stop flag is set.
void wait_unless_stopped(std::atomic<int>* quit, long ms) {
  const int64_t end = qel_mono_ms() + ms;
  while (!quit->load(std::memory_order_relaxed)) {
    const int64_t left = end - qel_mono_ms();
    if (left <= 0) return;
    sleep_ms(left < 10 ? left : 10);
  }
}

void publish_status(RtmpSender* h, Qel_Mmnp_Object* o) {
  RtmpSenderStatus st{};
  int len = sizeof st;
  const int r = rtmpsender_getparam(h, 0, &st, &len);
  if (r != 0) {
    QMN_ERR("rtmp: rtmpsender_getparam() failed, return = %d", r);
    return;
  }
  if (!o) return;
  o->rtmp_connected.store(static_cast<int>(st.connected), std::memory_order_relaxed);
  o->rtmp_bytes_sent.store(st.bytes_sent, std::memory_order_relaxed);
  o->rtmp_ms_connected.store(st.ms_connected, std::memory_order_relaxed);
}

int sendThread(RtmpSendRecord* rec) {
  QMN_DEBUG("url=[%s]\n", qel_mask_url(rec->url).c_str());
  RtmpSender* h = rtmpsender_create(rec->url, 0, 0);
  if (!h) {
    QMN_ERR("rtmp handler create failed");
    return -1;
  }
  RTMP_LogSetLevel(qmn_get_loglevel() > 4 ? RTMP_LOGDEBUG : RTMP_LOGWARNING);

  RtmpFrameParam fp{};
  fp.size = sizeof fp;
  fp.width = rec->width;
  fp.height = rec->height;
  fp.compress = rec->video_compress;
  fp.frameType = rec->frame_type;
  fp.bits = rec->bits;
  fp.samplerate = rec->samplerate ? qmn_live_load(rec->samplerate) : 0;
  fp.channels = rec->channels;
  fp.acompress = rec->audio_compress;
  fp.vts_valid = 1;
  fp.ats_valid = 1;
  printf("video_env, width=%d, height=%d, frameType=%d, compress=%d\n", fp.width, fp.height, fp.frameType,
         fp.compress);
  printf("audio_env, bits=%d, samplerate=%d, channels=%d, compress=%d\n", fp.bits, fp.samplerate, fp.channels,
         fp.acompress);
  fflush(stdout);

  RingReader reader(rec->ring, rec->slot);
  reader.attach();
  // On an empty ring the thread sleeps until the writer's next frame (at
  // most the wake's fallback, to see the stop flag), rather than waking every
  // 10 ms to look; the plain 10-ms poll only where the wake is missing.
  RingFrameWait frames(rec->ring);
  int64_t start_ms = qel_mono_ms();
  bool was_empty = true;
  bool record_time = false;
  bool server_spoke = true;  // the server's socket has something to read
  int unread = 0;            // records sent since the server's messages were read
  while (!rec->quit_flag->load(std::memory_order_relaxed)) {
    // What the server sent meanwhile is read and checked: a server that
    // closed the connection or broke the protocol is dropped here, and after
    // the usual wait a record connects again.
    if (rtmp_link_is_connected(&h->link) && (server_spoke || unread >= kRecordsPerLook)) {
      server_spoke = false;
      unread = 0;
      if (!rtmp_link_poll(&h->link)) {
        publish_status(h, rec->hQmn);
        wait_unless_stopped(rec->quit_flag, 500);
        continue;
      }
    }
    RingReader::Record r;
    const RingReader::Result got = reader.next(&r);
    if (got == RingReader::kEmpty) {
      if (rtmp_link_is_connected(&h->link))
        server_spoke = frames.wait_input(10000, rtmp_link_socket(&h->link)) == RingFrameWait::kInput;
      else
        frames.wait(10000);
      was_empty = true;
      continue;
    }
    if (got == RingReader::kOvertaken) {
      QMN_WARN("rtmp: a record was overwritten in the ring before it was sent; dropped\n");
      continue;
    }
    const bool connected = rtmp_link_is_connected(&h->link);
    if (!was_empty && !connected) continue;  // dropped until the ring is empty once
    was_empty = false;
    if (!connected) {
      // The socket the wait watched is closed; the next connect's may get its number.
      frames.forget_input();
      start_ms = qel_mono_ms();
      record_time = r.tv_sec != 0 || r.tv_usec != 0;
    }
    if (rec->samplerate) fp.samplerate = qmn_live_load(rec->samplerate);
    const bool video = r.type >= 0 && r.type <= 255;
    fp.kind = video ? RTMP_KIND_VIDEO : RTMP_KIND_AUDIO;
    fp.video = video;
    fp.audio = r.type >= 256 && r.type <= 511;
    uint32_t stamp;
    if (record_time)
      stamp = static_cast<uint32_t>(static_cast<uint64_t>(r.tv_sec) * 1000 + r.tv_usec / 1000);
    else
      stamp = static_cast<uint32_t>(qel_mono_ms() - start_ms + 1);
    fp.vts = stamp;
    fp.ats = stamp;
    fp.data = r.data;
    fp.bufsize = r.len;
    const int ret = rtmpsender_write(h, &fp);
    unread++;
    publish_status(h, rec->hQmn);
    if (ret != 0) {
      // An unusable URL was reported once by the connect; the retries stay quiet.
      if (!(ret == RTMPSENDER_ECONNECT && h->url_reported)) QMN_ERR("rtmp: rtmpsender_write() failed, ret = %d", ret);
      wait_unless_stopped(rec->quit_flag, 500);
    }
  }
  rtmpsender_close(h);
  frames.detach();
  reader.detach();
  return 0;
}

}  // namespace

void* qmn_rtmpThrFxn(void* arg) {
  const RtmpEnv env = *static_cast<RtmpEnv*>(arg);
  signal(SIGPIPE, SIG_IGN);
  QMN_DEBUG("quit_flag[%p]=%d\n", static_cast<void*>(env.quit_flag), env.quit_flag->load());
  QMN_INFO("RTMP Before main loop");
  RtmpSendRecord rec = {env.quit_flag, env.ring,          0,        env.url,      env.width,
                        env.height,    env.video_compress, env.frame_type, env.bits, env.samplerate,
                        env.channels,  env.audio_compress, env.hQmn};
  const int result = sendThread(&rec);
  QMN_DEBUG("Rtmp Thread Cleanup");
  if (!env.quit_flag->load()) env.quit_flag->store(1);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
