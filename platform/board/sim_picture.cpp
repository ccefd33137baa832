#include "platform/board/sim_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/err_line.h"

namespace {
// Colour bars (Y, U, V): white, yellow, cyan, green, magenta, red, blue, black.
const uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                             {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// Seven-segment digits: bits a b c d e f g (top, upper right, lower right,
// bottom, lower left, upper left, middle).
const uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// Clips the rectangle to the picture. The right and bottom edges are computed before x0 and y0 are
// raised to 0, so a rectangle that starts outside loses its hidden part and is not shifted.
void fill_rect(uint8_t* y, uint8_t* uv, int pitch, int width, int height, int x0, int y0, int w, int h, uint8_t Y,
               uint8_t U, uint8_t V) {
  int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  if (x0 >= x1 || y0 >= y1) return;
  for (int r = y0; r < y1; r++) memset(y + static_cast<size_t>(r) * pitch + x0, Y, static_cast<size_t>(x1 - x0));
  // One chroma row serves two luma rows, so the range is rounded outwards: luma rows 3 to 5 colour
  // chroma rows 1 and 2. An odd x0 steps back to its U byte to keep the U, V pairs aligned.
  for (int r = y0 / 2; r < (y1 + 1) / 2; r++) {
    uint8_t* c = uv + static_cast<size_t>(r) * pitch;
    for (int x = x0 & ~1; x < x1; x += 2) {
      c[x] = U;
      c[x + 1] = V;
    }
  }
}

// digit must be 0 to 9, as it indexes the table. Digit 1 is 0x06, bits 1 and 2, so just the two
// right-hand strokes are drawn.
void draw_digit(uint8_t* y, uint8_t* uv, int pitch, int width, int height, int x, int top, int dw, int dh, int t,
                int digit) {
  uint8_t s = kSegments[digit];
  int half = dh / 2;
  auto seg = [&](int bit, int sx, int sy, int sw, int sh) {
    if (s & (1 << bit)) fill_rect(y, uv, pitch, width, height, x + sx, top + sy, sw, sh, 235, 128, 128);
  };
  seg(0, 0, 0, dw, t);
  seg(1, dw - t, 0, t, half);
  seg(2, dw - t, half, t, dh - half);
  seg(3, 0, dh - t, dw, t);
  seg(4, 0, half, t, dh - half);
  seg(5, 0, 0, t, half);
  seg(6, 0, half - t / 2, dw, t);
}
}  // namespace

// Each bit needs a block 16 pixels wide: width 320 gives 20 bits, 1920 is capped at 24, and below
// 16 there are none.
int sim_picture_bits(int width) { return std::min(24, width / 16); }

void sim_picture_pattern(uint8_t* y, uint8_t* uv, int width, int height, int pitch, uint32_t frame) {
  if (width <= 0 || height <= 0) return;
  // Colour bars scrolling to the left by 4 pixels a frame: one line is made
  // and copied to every line.
  int barW = std::max(1, width / 8);
  // The chroma line has one byte more because the last pixel of an odd width still writes a whole
  // U, V pair.
  std::vector<uint8_t> ly(static_cast<size_t>(width)), lc(static_cast<size_t>(width + 1));
  for (int x = 0; x < width; x++) {
    // The sum is made in 64 bits so that large frame numbers do not wrap. At width 640 a bar is 80
    // pixels wide; in frame 10, pixel 40 gives (40 + 40) / 80 = 1, the yellow bar.
    int bar = static_cast<int>(((static_cast<uint64_t>(x) + 4ull * frame) / barW) % 8);
    ly[x] = kBars[bar][0];
    lc[x & ~1] = kBars[bar][1];
    lc[(x & ~1) + 1] = kBars[bar][2];
  }
  for (int r = 0; r < height; r++) memcpy(y + static_cast<size_t>(r) * pitch, ly.data(), ly.size());
  for (int r = 0; r < height / 2; r++) memcpy(uv + static_cast<size_t>(r) * pitch, lc.data(), static_cast<size_t>(width));
  // A grey box moving down and to the right, wrapping at the edges.
  int box = std::max(8, height / 8);
  // The box starts over before it would leave the picture: at 640x480 it is 60 pixels wide and bx
  // stays below 580. The lower limit of 1 prevents a division by zero in tiny pictures.
  int bx = static_cast<int>((8ull * frame) % static_cast<unsigned>(std::max(1, width - box)));
  int by = static_cast<int>((3ull * frame) % static_cast<unsigned>(std::max(1, height - box)));
  fill_rect(y, uv, pitch, width, height, bx, by, box, box, 128, 128, 128);
  // The frame number in decimal, white on black, below the block row.
  int dh = std::max(10, height / 6), dw = std::max(6, dh / 2), t = std::max(2, dh / 8);
  char text[16];
  int n = snprintf(text, sizeof text, "%u", static_cast<unsigned>(frame));
  int x0 = 16, y0 = 32;
  fill_rect(y, uv, pitch, width, height, x0 - 8, y0 - 8, n * (dw + dw / 2) + 16, dh + 16, 16, 128, 128);
  for (int i = 0; i < n; i++) draw_digit(y, uv, pitch, width, height, x0 + i * (dw + dw / 2), y0, dw, dh, t, text[i] - '0');
  // The block row.
  int bits = sim_picture_bits(width);
  // The blocks come last because the moving box can cross the top rows and would spoil the number.
  // Frame 5 makes the last three blocks white, black, white; bits above the row's width are
  // dropped.
  for (int b = 0; b < bits; b++) {
    bool one = (frame >> (bits - 1 - b)) & 1u;
    fill_rect(y, uv, pitch, width, height, b * 16, 0, 16, 16, one ? 235 : 16, 128, 128);
  }
}

void sim_picture_blue(uint8_t* y, uint8_t* uv, int width, int height, int pitch) {
  fill_rect(y, uv, pitch, width, height, 0, 0, width, height, 41, 240, 110);
}

long sim_picture_frame_number(const uint8_t* y, int width, int pitch) {
  int bits = sim_picture_bits(width);
  if (bits <= 0) return -1;
  long v = 0;
  // Samples the centre of each block, on row 8, and splits at 128, about midway between 16 and
  // 235, so moderate coding loss does no harm. The picture needs at least 9 rows. At 20 bits,
  // frame 1048577 reads back as 1, so compare with the frame number reduced to the same bits.
  for (int b = 0; b < bits; b++) v = (v << 1) | (y[static_cast<size_t>(8) * pitch + b * 16 + 8] >= 128 ? 1 : 0);
  return v;
}

// Output bytes run U, Y, V, Y. Each chroma row is used for two output rows, and the last column of
// an odd width is not written.
void sim_picture_nv12_to_uyvy(const uint8_t* y, const uint8_t* uv, int width, int height, int pitch, uint8_t* out,
                              int outPitch) {
  for (int r = 0; r < height; r++) {
    const uint8_t* ly = y + static_cast<size_t>(r) * pitch;
    const uint8_t* lc = uv + static_cast<size_t>(r / 2) * pitch;
    uint8_t* o = out + static_cast<size_t>(r) * outPitch;
    for (int x = 0; x + 1 < width; x += 2) {
      o[2 * x] = lc[x];
      o[2 * x + 1] = ly[x];
      o[2 * x + 2] = lc[x + 1];
      o[2 * x + 3] = ly[x + 1];
    }
  }
}

SimFileSource::~SimFileSource() {
  if (fp_) fclose(fp_);
}

bool SimFileSource::open(const std::string& path, int rawWidth, int rawHeight) {
  bool y4m = path.size() > 4 && path.compare(path.size() - 4, 4, ".y4m") == 0;
  if (fp_ && path == path_ && (y4m || (rawWidth == w_ && rawHeight == h_))) return true;
  if (fp_) fclose(fp_);
  fp_ = fopen(path.c_str(), "rbe");
  path_ = path;
  y4m_ = y4m;
  if (!fp_) {
    // Tried again at every picture; said once.
    if (path != failed_) QEL_ERR("<w>sim input: cannot read source file:%s, the test pattern goes on", path.c_str());
    failed_ = path;
    return false;
  }
  if (y4m_) {
    char header[256];
    if (!fgets(header, sizeof header, fp_) || strncmp(header, "YUV4MPEG2 ", 10) != 0) goto bad;
    w_ = h_ = 0;
    for (char* tok = strtok(header + 10, " \n"); tok; tok = strtok(nullptr, " \n")) {
      if (tok[0] == 'W') w_ = atoi(tok + 1);
      else if (tok[0] == 'H') h_ = atoi(tok + 1);
      else if (tok[0] == 'C' && strncmp(tok + 1, "420", 3) != 0) goto bad;
    }
  } else {
    w_ = rawWidth;
    h_ = rawHeight;
  }
  if (w_ <= 0 || h_ <= 0 || w_ > 8192 || h_ > 8192) goto bad;
  dataStart_ = ftell(fp_);
  frame_.assign(static_cast<size_t>(w_) * h_ * 3 / 2, 0);
  failed_.clear();
  return true;
bad:
  fclose(fp_);
  fp_ = nullptr;
  if (path != failed_)
    fprintf(stderr, "<w>sim input: source file:%s is not %s, the test pattern goes on\n", path.c_str(),
            y4m ? "a 4:2:0 Y4M file" : "raw NV12 of the input's size");
  failed_ = path;
  return false;
}

bool SimFileSource::read_frame() {
  size_t ysz = static_cast<size_t>(w_) * h_, csz = static_cast<size_t>(w_ / 2) * (h_ / 2);
  // A failed read, normally the end of the file, rewinds and tries once more. An incomplete last
  // frame is thus skipped, and a file without one whole frame fails twice and gives false instead
  // of looping forever.
  for (int attempt = 0; attempt < 2; attempt++) {
    bool ok = true;
    if (y4m_) {
      char line[128];
      ok = fgets(line, sizeof line, fp_) && strncmp(line, "FRAME", 5) == 0;
      std::vector<uint8_t> planar(ysz + 2 * csz);
      ok = ok && fread(planar.data(), 1, planar.size(), fp_) == planar.size();
      if (ok) {
        // I420 to NV12.
        memcpy(frame_.data(), planar.data(), ysz);
        uint8_t* c = frame_.data() + ysz;
        for (size_t i = 0; i < csz && 2 * i + 1 < frame_.size() - ysz; i++) {
          c[2 * i] = planar[ysz + i];
          c[2 * i + 1] = planar[ysz + csz + i];
        }
      }
    } else {
      ok = fread(frame_.data(), 1, frame_.size(), fp_) == frame_.size();
    }
    if (ok) return true;
    fseek(fp_, dataStart_, SEEK_SET);  // from the start again
  }
  return false;
}

bool SimFileSource::next(uint8_t* y, uint8_t* uv, int width, int height, int pitch) {
  if (!fp_ || !read_frame()) return false;
  const uint8_t* sy = frame_.data();
  const uint8_t* sc = frame_.data() + static_cast<size_t>(w_) * h_;
  for (int r = 0; r < height; r++) {
    int srow = static_cast<int>(static_cast<long>(r) * h_ / height);
    for (int x = 0; x < width; x++) y[static_cast<size_t>(r) * pitch + x] = sy[static_cast<size_t>(srow) * w_ + static_cast<long>(x) * w_ / width];
  }
  for (int r = 0; r < height / 2; r++) {
    int srow = static_cast<int>(static_cast<long>(r) * (h_ / 2) / (height / 2));
    for (int x = 0; x + 1 < width; x += 2) {
      // The column is scaled in whole U, V pairs and then doubled, so it is even and U is never
      // taken for V. From 640 to 320 wide, x = 100 gives pair 50, source pair 100 and byte 200.
      int sx = static_cast<int>((static_cast<long>(x / 2) * (w_ / 2) / (width / 2)) * 2);
      uv[static_cast<size_t>(r) * pitch + x] = sc[static_cast<size_t>(srow) * w_ + sx];
      uv[static_cast<size_t>(r) * pitch + x + 1] = sc[static_cast<size_t>(srow) * w_ + sx + 1];
    }
  }
  return true;
}
