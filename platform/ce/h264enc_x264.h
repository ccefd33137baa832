// The video codec "h264enc" of the engine "encode": H.264 High profile on
// libx264, one 4:2:0 semi-planar picture in, its access unit out in the same
// call. Its settings, like the board's codec configuration, are read when an
// instance is created.
#pragma once
#include "platform/ce/videnc1.h"

struct H264ENC_X264_Config {
  XDAS_Int32 maxWidth;   // largest picture an instance may be created for
  XDAS_Int32 maxHeight;
};
// Defaults: 1920 x 1200.
extern H264ENC_X264_Config H264ENC_X264_config;

// Bytes of whole NAL units (SPS, PPS, a padding SEI) that open the first
// output of an instance; the writer puts a copy in front of every key frame.
enum { H264ENC_HEADER_BYTES = 102 };

extern const IVIDENC1_Fxns H264ENC_X264_FXNS;
