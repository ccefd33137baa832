// The encoder's parameters: defaults, the main configuration file
// qelcfgEnc.system2 and the command line.
#pragma once
#include <cstdint>

#include "encode_vga_h264/codecs.h"

#define QEL_CFG_SYSTEM2 "/mnt/apps/configFile/qelcfgEnc.system2"
#define QEL_CFG_SYSTEM "/mnt/apps/configFile/qelcfgEnc.system"
#define QEL_CFG_HEADER "<Qelvanta Configure File Ver 2.0>"

// Send types as the encoder numbers them.
enum {
  NETTYPE_NONE = 1,
  NETTYPE_UDP = 4,
  NETTYPE_TCP = 5,
  NETTYPE_C1 = 6,
  NETTYPE_RTSP = 7,
  NETTYPE_RTMP = 8,
  NETTYPE_HTTP = 9,
  NETTYPE_ONVIF = 10,
  NETTYPE_VSIP = 11,
};

struct encoderArgs {
  int videoStd;
  const char* videoStdString;
  int soundInput;
  int videoInput;
  const char* speechFile;
  const char* videoFile;
  const char* audioFile;
  const Codec* speechEncoder;
  const Codec* audioEncoder;
  const Codec* videoEncoder;
  int imageWidth;
  int imageHeight;
  int videoBitRate;        // bit/s
  int videoCbr;
  uint16_t networkType;
  uint16_t port;
  char ip[16];
  int videoFrameRate;      // frames/s x 1000
  int intraFrameInterval;
  int videoEnable;
  int audioEnable;         // 0 off, 1 AAC, 2 G.711
  int audioSampleRate;
  int audioBitRate;        // bit/s
  int lum;
  int volume;
  char url[128];
  int bluescreenMode;
};

// Defaults of the file path and of the command-line path.
void params_defaults_file(encoderArgs* args);
void params_defaults_cmdline(encoderArgs* args);
// Reads the configuration file into args (after setting the file defaults).
// Failures are reported and leave the values set so far; returns 0 when the
// file was read, -1 otherwise.
int load_params2(encoderArgs* args, const char* path, int boardType);
// Parses the command line (after setting the command-line defaults). Never fails.
void parseArgs(int argc, char* argv[], encoderArgs* args, int boardType);
