// The supervisor's settings: the setting globals that the encoder command
// line, the status record and the control protocol read and change, and
// their store, the main configuration file qelcfgEnc.system2 (read once at
// start-up, rewritten whole after every change).
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define MASTER_CFG_SYSTEM2 "/mnt/apps/configFile/qelcfgEnc.system2"
#define MASTER_CFG_HEADER "<Qelvanta Configure File Ver 2.0>"

// Send types as the supervisor numbers them (the file carries the words).
enum {
  NETSEND_UDP = 1,
  NETSEND_TCP = 3,
  NETSEND_C1 = 4,
  NETSEND_RTSP = 5,
  NETSEND_RTMP = 6,
  NETSEND_HTTP = 7,
  NETSEND_ONVIF = 8,
  NETSEND_VSIP = 9,
};

// Extra stream settings (set by QEL_RQ_SETNETWORK, returned by
// QEL_RQ_GETNETEXT); only the URL is saved.
struct netext {
  std::int32_t size;  // as sent by the client (200)
  std::int32_t type;
  char url[128];
  char account[32];
  char password[32];
};
static_assert(sizeof(netext) == 200);
static_assert(offsetof(netext, url) == 8 && offsetof(netext, account) == 136);
static_assert(offsetof(netext, password) == 168);

// The setting globals, each with its configuration key.
extern char g_resolution[64];           // video_std: input standard name
extern std::uint16_t g_videowidth;      // image_width: 0 = the input size
extern std::uint16_t g_videoheight;     // image_height
extern std::uint16_t g_kbps;            // video_bit_rate, kbit/s
extern std::uint16_t g_cbr;             // video_cbr: 1 constant, 0 variable
extern std::uint16_t g_framerate;       // video_frame_rate, frames/s
extern std::uint16_t g_iinterval;       // intra_frame_interval, frames
extern std::uint16_t g_video;           // video_compress: 1 on, 0 off
extern std::uint16_t g_netsendtype;     // network: NETSEND_*
extern char g_ip[16];                   // ip: destination address text
extern std::uint16_t g_port;            // port
extern std::uint16_t g_audio;           // audio_compress: 0 off, 1 AAC, 2 G.711
extern std::uint16_t g_audio_hz;        // audio_samplerate, Hz
extern std::int16_t g_audio_kbps;       // audio_bit_rate, kbit/s
extern std::uint16_t g_lum;             // lum
extern std::uint16_t g_volume;          // volume, 0..200
extern struct netext g_netext;          // url: g_netext.url
extern std::int32_t g_ethernet;         // ethernet: 0 or 1, stored only
extern std::int32_t g_bluescreen;       // bluescreen: stored only
extern std::int32_t g_edidlock;         // edidlock: 1 = input EDID locked
extern std::int32_t g_capture_auto;     // captureauto: stored only

// The settings lock: guards the setting globals (and the other settings the
// control and discovery threads change) for every change, every save and
// the command-line build. Recursive, so that a holder may call
// save_params2.
extern pthread_mutex_t g_settings_lock;

// What load_params2 reads: one field per key.
struct settings_record {
  char resolution[64];
  std::int32_t videowidth;
  std::int32_t videoheight;
  std::int32_t kbps;
  std::int32_t cbr;
  std::int32_t framerate;
  std::int32_t iinterval;
  std::int32_t video;
  std::uint16_t netsendtype;
  std::uint16_t port;
  char ip[16];
  std::int32_t audio;
  std::int32_t audio_hz;
  std::int32_t audio_kbps;
  std::int32_t lum;
  std::int32_t volume;
  char url[128];
  std::int32_t ethernet;
  std::int32_t bluescreen;
  std::int32_t edidlock;
  std::int32_t capture_auto;
  char speech_file[64];  // not used by the supervisor
  char video_file[64];
  char audio_file[64];
};

// Clears the record and puts the defaults in place.
void settings_defaults(settings_record* rec);
// Reads the file (a board path, resolved under the root) into rec after
// setting the defaults. -1 when rec is null, the file cannot be opened, or
// its first non-comment line is missing or not the header (the defaults
// stay); otherwise the number of recognised key lines.
int load_params2(settings_record* rec, const char* path);
// Rewrites the whole file from the globals under the settings lock, through
// a temporary file renamed over it. 0, or -1 when the file cannot be written
// (the old file is then unchanged).
int save_params2(const char* path);
// The start-up copy: every field of the record to its global.
void settings_to_globals(const settings_record* rec);
// The board overrides after that copy: no audio on board 9, the SDI default
// standard on board 7 when the load failed.
void settings_board_overrides(int boardtype, int load_failed);
// The file's word for a send type (udp for any unknown number).
const char* netsendtype_word(int netsendtype);
