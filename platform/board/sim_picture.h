// Pictures of the simulated input: a moving test pattern that carries its
// frame number, a plain blue picture for "no signal", or frames of a raw
// NV12 or Y4M file. The frame number appears twice: as large decimal digits
// (readable after encoding) and as a row of 16x16 blocks in the top-left
// corner, white for 1 and black for 0, most significant bit first, so that a
// test can read it back from a decoded picture.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Bits of the block row for a picture width (at most 24).
int sim_picture_bits(int width);
// Draws the test pattern of frame `frame` into an NV12 picture.
void sim_picture_pattern(uint8_t* y, uint8_t* uv, int width, int height, int pitch, uint32_t frame);
// Fills an NV12 picture with blue.
void sim_picture_blue(uint8_t* y, uint8_t* uv, int width, int height, int pitch);
// Reads the block-row frame number back from a luma plane; -1 when the
// picture is too narrow.
long sim_picture_frame_number(const uint8_t* y, int width, int pitch);
// Converts an NV12 picture to UYVY (out: width*2 bytes a line, outPitch apart).
void sim_picture_nv12_to_uyvy(const uint8_t* y, const uint8_t* uv, int width, int height, int pitch,
                              uint8_t* out, int outPitch);

// Frames read from a file named by source=file:PATH: .y4m (4:2:0), or raw
// NV12 of the input's width x height. Frames repeat from the start at the end
// of the file.
class SimFileSource {
 public:
  ~SimFileSource();
  // Opens the file (again when the path or the raw size changed); false when
  // it cannot be read, which is logged once for a path.
  bool open(const std::string& path, int rawWidth, int rawHeight);
  // The next frame, scaled (nearest sample) into an NV12 picture.
  bool next(uint8_t* y, uint8_t* uv, int width, int height, int pitch);

 private:
  bool read_frame();
  FILE* fp_ = nullptr;
  std::string path_;
  std::string failed_;  // the path last found unreadable, said once
  bool y4m_ = false;
  long dataStart_ = 0;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> frame_;  // NV12 of w_ x h_
};
