// The publishing object and its RTSP channel records: the library's own view
// of what qel_mmnp_create makes (opaque to the caller), shared by the
// interface, the monitor and the senders.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"

enum {
  QEL_MMNP_RTSP_CHANNELS = 32,
  QEL_MMNP_SUBCHANNELS = 4,
};

// What the RTSP server needs of one session. The live rates point into a
// Qel_Mmnp_Params; they are written by options 7, 11, 14, 15 on other threads,
// so read them with qmn_live_load().
struct RtspEnv {
  uint16_t video_enable;
  uint16_t audio_enable;
  uint16_t fps;
  uint16_t channels;
  int32_t* samplerate;
  uint16_t* framerate;
  char* url;
  char* reserved_dest;
  uint16_t port;  // the RTSP server writes back the port it uses
  uint16_t maxConnNum;
  std::atomic<int>* quit_flag;
  int* conn_counter;       // changed only under *mutex
  pthread_mutex_t* mutex;  // the object mutex; held while url_out is written
  Qel_Ring_Buffer* video_ring;
  Qel_Ring_Buffer* audio_ring;
  char* url_out;  // the channel's 256-character URL buffer
  // handles written by the RTSP server
  void* rtsp_server;
  void* media_session;
  void* usage_env;
  void* extra;  // record attached to an added channel, freed with it
  void* video_subsession;
  void* audio_subsession;
};

struct RtspChannel {
  Qel_Mmnp_Params params;  // filled only for channels added by option 13
  RtspEnv env;
  int conn_counter;
  char url[256];
  Qel_Ring_Buffer* video_ring;
  Qel_Ring_Buffer* audio_ring;  // null when audio is off
};

// Entry points of the RTSP server that the options call; set by
// qmn_rtsp_set_hooks (rtsp_glue.h) when an RTSP run starts, null until then
// (adding a channel then fails with QEL_MMNP_RET_ERROR_ADDURL). Atomic: the
// encoder's threads call them while a monitor sets them.
struct Qmn_Rtsp_Hooks {
  std::atomic<int (*)(RtspEnv* env)> addmoreurl{nullptr};  // _rtsp_addmoreurl
  std::atomic<int (*)(void* subsession, int fps)> changeFramerate{nullptr};
  std::atomic<void (*)(void* extra)> free_extra{nullptr};  // releases RtspEnv.extra
  std::atomic<void (*)()> stopping{nullptr};               // the stop flag is set: wake the event loops
};
extern Qmn_Rtsp_Hooks qmn_rtsp_hooks;

// The ring the object's published video frames go to (the main ring, else
// the first RTSP channel's video ring), for one more reader of the library's
// own (frame_dump.h); null when the object has none.
Qel_Ring_Buffer* qel_mmnp_video_ring(Qel_Mmnp_Object* hQmn);

struct Qel_Mmnp_Object {
  pthread_t monitor;
  bool monitor_joinable;  // created and not yet joined
  RtspEnv* rtspenv;       // channel 0's record while the RTSP server runs
  int subchannels;
  Qel_Ring_Buffer* ring;  // main ring; null for network type 7
  Qel_Ring_Buffer* subring[QEL_MMNP_SUBCHANNELS][2];
  std::atomic<int> stop_flag;      // 1: stop requested or a sender ended
  std::atomic<int> monitor_state;  // 0 starting, 1 running, 2 ended
  int conn_counter;                // changed only under mutex
  pthread_mutex_t mutex;
  Qel_Mmnp_Params params;
  RtspChannel* prtspchannel[QEL_MMNP_RTSP_CHANNELS];  // read and changed under mutex
  std::atomic<int> rtmp_connected;
  std::atomic<uint32_t> rtmp_bytes_sent;
  std::atomic<uint32_t> rtmp_ms_connected;
  char* long_url_copy;
};

// Relaxed atomic access to the live option values (samplerate, fps).
template <typename T>
inline T qmn_live_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline void qmn_live_store(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Closes a channel's rings, releases what the RTSP server attached and frees
// it; -1 for null, else 0.
int _mmnp_rtspchannel_free(RtspChannel* channel);
