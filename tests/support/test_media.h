// Real H.264 and AAC test material for the tests and benchmarks:
// H.264 from libx264 configured like the board's encoder (no B-frames, one
// reference, 4-byte start codes on every NAL), AAC with ADTS from ffmpeg.
#pragma once
#include <string>
#include <vector>

struct TestAu {
  std::vector<unsigned char> bytes;
  bool key = false;  // a key picture (an IDR slice, the parameter sets in front)
};

struct X264Options {
  int frames = 50;
  int keyint = 25;  // IDR interval; SPS and PPS in front of every IDR
  bool cabac = true;
  int width = 320, height = 240;
  int fps = 25;
  const char* preset = "veryfast";
  int crf = 0;  // constant rate factor; 0: the preset's rate control
  // A moving texture with fine detail (pictures of realistic size) instead
  // of a smooth gradient.
  bool detailed = false;
};

std::vector<TestAu> encode_h264(const X264Options& opt);

// AAC-LC frames with their ADTS headers (48 kHz stereo), empty when ffmpeg fails.
std::vector<std::vector<unsigned char>> encode_aac(const std::string& dir, double seconds);

// Runs a shell command; gives its exit status and fills out with its output.
int run_command(const std::string& cmd, std::string* out);
