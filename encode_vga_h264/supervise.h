// The encoder's once-a-second supervision: the RTSP URL report to the
// supervisor and, while an auto-detect standard runs, the watch for an input
// change that ends the encoder for a restart. Also the publishing parameters
// main derives from the encoder's parameters.
#pragma once
#include "encode_vga_h264/params.h"
#include "libsrc/qel_mmnp.h"

#define QEL_INFO2MASTER "/dev/shm/info2master"

// Fills the publishing parameters from the encoder's (every other byte zero).
void slave_fill_mmnp_params(const encoderArgs* args, Qel_Mmnp_Params* p);
// The rtmp URL used when the configured one does not begin "rtmp://".
// Its server comes from QEL_DEFAULT_RTMP_SERVER (default 192.168.1.100).
const char* slave_default_rtmp_url(void);
// 1 when the audio comes embedded in the video input (boards 1 and 7 with an
// HDMI or SDIA standard), else 0.
int slave_audio_from_video(int boardType, const char* videoStdString);
// Writes the 140-byte full-URL record to the info2master FIFO; 0 on success.
int slave_report_url(const char* url);

// Input detection as the supervision loop calls it: the board type, the
// configured standard, a descriptor (-1), and optional outputs for the new
// standard, the changed flag and the 720p50 flag. 1 signal, 0 none, <0 error.
typedef int (*DetectFxn)(int boardType, int videoStd, int fd, int* newStd, int* changed, int* is720p50);

enum { SLAVE_WATCH_GOON = 0, SLAVE_WATCH_RESTART = 1 };

struct SlaveWatch {
  int seconds;
  bool urlReported;
  bool inputPresent;
  int lastForced;
  int configuredStd;
  int boardType;
};

void slave_watch_init(SlaveWatch* w, const encoderArgs* args, int boardType);
// One pass, after each second. runningStd is the standard the capture fixed.
int slave_watch_tick(SlaveWatch* w, Qel_Mmnp_Object* hQmn, int networkType, int runningStd, DetectFxn detect);
