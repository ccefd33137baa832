// The RTSP server of the publishing library: one server per publishing object
// (network type 7), one session per RTSP channel, an AAC subsession (audio on)
// followed by an H.264 subsession (video on), both reading the channel's rings.
// Everything runs on the RTSP thread's event loop; the entry points other
// threads call (options 11, 13, 14) hand their work to that loop.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"

// What every object of one session shares.
struct common_args {
  Qel_Ring_Buffer* video_ring;
  Qel_Ring_Buffer* audio_ring;
  int32_t* samplerate;      // live sample rate (option 7), read with qmn_live_load
  int32_t last_samplerate;  // last live value an audio object has seen
  uint16_t* framerate;      // live frame rate (option 11), read with qmn_live_load
  std::atomic<int>* quit_flag;
  int* conn_counter;        // changed only under *mutex
  pthread_mutex_t* mutex;
};

enum {
  QMN_RTSP_DEFAULT_PORT = 8554,
  QMN_RTSP_MAX_FRAME = 524288,  // largest read of the H.264 framer, and the sinks' frame buffer
};

// Sets the library's RTSP hooks (qmn_rtsp_hooks) to this server's entry
// points; the monitor calls it before it starts an RTSP run.
void qmn_rtsp_set_hooks(void);
// Thread body (argument: the channel 0 RtspEnv); (void*)0, or (void*)-1 when
// the parameters are invalid or the server or the session cannot be made.
void* qmn_rtspThrFxn(void* arg);

// Adds the session of a further channel to the running server; 0 or -1.
int _rtsp_addmoreurl(RtspEnv* envp);
// -1 for a null subsession, else 0: the new rate reaches the framer and the
// source on the event loop.
int changeFramerate(void* video_subsession, int fps);
// Does nothing: the audio objects follow the live sample rate themselves.
int changeStamplerate();
// Copies the server's URL of the session into dest: 0; 3 for a null dest;
// -1 for a null server or session or no URL.
int _rtsp_geturl(void* server, void* session, char* dest);

// The rules the thread applies, exposed for tests.
uint16_t qmn_rtsp_port(uint16_t configured);
// The configured name when it has 3 to 63 characters and no '.', else fallback.
const char* qmn_rtsp_stream_name(const char* configured, const char* fallback);
// AudioSpecificConfig of AAC-LC as hex text ("1210" for 44100 Hz stereo); a
// rate outside the sampling-frequency table uses the explicit-frequency form.
// out needs 11 bytes. Gives the number of config bytes (2 or 5).
int qmn_aac_config(int samplerate, int channels, char* out);
// Microseconds the video source gives each frame: one frame period less 1 ms
// (never below 0); a rate of 0 or less counts as 25.
unsigned qmn_video_frame_duration(double fps);
// Bytes of an ADTS header (7, or 9 with CRC) given its second byte.
int qmn_adts_header_size(unsigned char second_byte);

extern const int samplingFrequencyTable[16];
