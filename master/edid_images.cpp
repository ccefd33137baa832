// The built-in EDID images, composed from their family's fields and the
// preferred timing, with the checksums filled in.
#include <cstring>
#include <vector>

#include "common/edid_block.h"
#include "master/edid.h"

namespace {
enum Family { VGA, DVI, HDMI };
enum Size { S1024x768, S1920x1200, S720p, S1920x1080, S1280x960, S1680x1050 };

// Offsets and widths count pixels horizontally and lines vertically; hso and vso run from the end
// of the active area to the start of sync.
struct Timing {
  int hactive, vactive;
  int clock10k;  // pixel clock in units of 10 kHz
  int hblank, hso, hsw, vblank, vso, vsw;
  uint8_t flags;
};

// The refresh rate is not stored but follows from the clock and the totals: 1920x1080 has (1920 +
// 280) * (1080 + 45) = 2475000 pixels a frame, and 148.5 MHz over that is 60 Hz. Changing a
// blanking value therefore changes the rate too.
Timing timing_of(Size s, Family f) {
  switch (s) {
    case S1024x768: return {1024, 768, 6500, 320, 24, 136, 38, 3, 6, 0x1A};
    case S1920x1200: return {1920, 1200, 15400, 160, 48, 32, 35, f == VGA ? 2 : 3, 6, 0x1A};
    case S720p: return {1280, 720, 7450, 384, 64, 128, 28, 3, 5, 0x1A};
    case S1920x1080: return {1920, 1080, 14850, 280, 88, 44, 45, 4, 5, 0x1E};
    case S1280x960: return {1280, 960, 8525, 160, 48, 32, 40, 2, 4, 0x1A};
    case S1680x1050: return {1680, 1050, 14630, 560, 104, 176, 39, 3, 6, 0x1A};
  }
  // Reached only for a value outside the enumerators; the timing is then all zero.
  return {};
}

void put_dtd(uint8_t* d, const Timing& t, int hmm, int vmm) {
  edid_put_dtd(d, {t.clock10k, t.hactive, t.hblank, t.hso, t.hsw, t.vactive, t.vblank, t.vso, t.vsw, hmm, vmm,
                   t.flags});
}

// Standard timing of a size at 60 Hz (EDID 1.3 aspect codes).
void put_std(uint8_t* p, int w, int h) {
  // Tried in the order 16:10, 4:3, 5:4; anything else gets code 3, which means 16:9. 1280x800
  // gives 0, 1600x1200 gives 1, 1280x1024 gives 2 and 1280x720 gives 3.
  int aspect = (w * 10 == h * 16) ? 0 : (w * 3 == h * 4) ? 1 : (w * 4 == h * 5) ? 2 : 3;
  // The byte holds width / 8 - 31, so 1920 becomes 209. The width must be a multiple of 8 from 256
  // to 2288, or the byte cannot express it.
  p[0] = static_cast<uint8_t>(w / 8 - 31);
  // The low six bits are the rate minus 60, so leaving them zero selects 60 Hz.
  p[1] = static_cast<uint8_t>(aspect << 6);
}

void cea_block(uint8_t* b, int hmm, int vmm) {
  memset(b, 0, 128);
  b[0] = 0x02;
  b[1] = 3;
  b[3] = 0x71;
  // The first byte of each data block has the block type in its top three bits and the number of
  // bytes that follow in the low five: 0x4A is type 2 with 10 bytes. Adding or removing a video
  // code means changing that length as well.
  const uint8_t blocks[] = {
      0x4A, 0x84, 5, 19, 20, 1, 2, 3, 17, 18, 16,  // video: native 4, then the others
      0x23, 0x09, 0x07, 0x07,                      // audio: LPCM 2 ch, 32/44.1/48 kHz, 16/20/24 bit
      0x83, 0x01, 0x00, 0x00,                      // speakers: front left and right
      0x65, 0x03, 0x0C, 0x00, 0x10, 0x00,          // HDMI vendor block, physical address 1.0.0.0
  };
  memcpy(b + 4, blocks, sizeof blocks);
  // Tells a reader where the data blocks end and the detailed timings begin. It follows the
  // table's size, so a longer table moves the timings along.
  b[2] = static_cast<uint8_t>(4 + sizeof blocks);  // 29
  // The interlaced rows give the lines of one field, 540, and have bit 7 set in the flags. The 50
  // Hz rows keep the clock and widen the blanking: (1280 + 700) * (720 + 30) pixels at 74.25 MHz
  // make 50 frames a second.
  const Timing dtds[] = {
      {1920, 1080, 14850, 280, 88, 44, 45, 4, 5, 0x1E},  // 1080p
      {1920, 540, 7425, 280, 88, 44, 22, 2, 5, 0x9E},    // 1080i
      {1280, 720, 7425, 700, 440, 40, 30, 5, 5, 0x1E},   // 720p, 50 Hz blanking
      {1920, 540, 7425, 720, 528, 44, 22, 2, 5, 0x9E},   // 1080i, 50 Hz blanking
      {720, 576, 2700, 144, 12, 64, 49, 5, 5, 0x18},     // 576p
  };
  uint8_t* d = b + b[2];
  // Five timings of 18 bytes from offset 29 end at 119, before the checksum in byte 127. A sixth
  // would end at 137, past the block.
  for (const Timing& t : dtds) {
    put_dtd(d, t, hmm, vmm);
    d += 18;
  }
  edid_put_checksum(b);
}

// Starts from 256 zero bytes, so whatever a family does not set stays zero, including the whole
// second half for VGA and DVI. alt matters only outside VGA, where it keeps a large size from
// selecting the large standard timings.
std::vector<uint8_t> build(Family f, Size s, bool alt = false) {
  std::vector<uint8_t> img(EDID_SIZE, 0);
  uint8_t* b = img.data();
  edid_put_header(b);
  int hcm, vcm;
  if (f == VGA) {
    b[10] = 0x00, b[11] = 0x45;
    b[12] = 0x34, b[13] = 0x32, b[14] = 0x52, b[15] = 0x4C;  // 0x4C523234
    b[16] = 10, b[17] = 2014 - 1990;
    b[18] = 1, b[19] = 3;
    b[20] = 0x38;
    hcm = 53, vcm = 30;
    b[24] = 0x2A;
    const uint8_t colour[10] = {0x60, 0x41, 0xA6, 0x56, 0x4A, 0x9C, 0x25, 0x12, 0x50, 0x54};
    memcpy(b + 25, colour, 10);
    b[35] = 0xA5, b[36] = 0x4B, b[37] = 0x80;
    const int std[8][2] = {{1280, 720}, {1280, 800}, {1280, 1024}, {1440, 900},
                           {1600, 1200}, {1680, 1050}, {1920, 1080}, {1600, 900}};
    for (int i = 0; i < 8; i++) put_std(b + 38 + 2 * i, std[i][0], std[i][1]);
  } else {
    b[10] = 0x00, b[11] = 0x24;
    b[16] = 33, b[17] = 2013 - 1990;
    // Revision 4 is declared for DVI except at 720p; the HDMI images and DVI 720p declare revision
    // 3.
    b[18] = 1, b[19] = (f == DVI && s != S720p) ? 4 : 3;
    b[20] = 0x80;
    // Centimetres here and, times ten, millimetres in the detailed timings, so both statements of
    // the screen size agree.
    hcm = s == S720p ? 51 : 52;
    vcm = s == S720p ? 29 : 32;
    b[24] = 0x3A;
    const uint8_t colour[10] = {0x6F, 0xB1, 0xA7, 0x55, 0x4C, 0x9E, 0x25, 0x0C, 0x50, 0x54};
    memcpy(b + 25, colour, 10);
    b[35] = 0xAF, b[36] = 0xCF, b[37] = 0x00;
    // Images with a large preferred size list the large sizes.
    bool large = !alt && (s == S1920x1200 || s == S1920x1080 || s == S1680x1050);
    // For large sizes the changing slots hold 1920x1200, 1600x1200 and 1600x900; otherwise they
    // hold 1600x900, 1280x960 and 1280x800.
    const int std[8][2] = {{large ? 1920 : 1600, large ? 1200 : 900}, {1680, 1050}, {1440, 900},
                           {1280, 1024}, {1280, 720}, {large ? 1600 : 1280, large ? 1200 : 960},
                           {large ? 1600 : 1280, large ? 900 : 800}, {1920, 1080}};
    // Eight pairs from byte 38 end at 53, right before the first descriptor.
    for (int i = 0; i < 8; i++) put_std(b + 38 + 2 * i, std[i][0], std[i][1]);
  }
  b[21] = static_cast<uint8_t>(hcm);
  b[22] = static_cast<uint8_t>(vcm);
  // Stored as gamma * 100 - 100.
  b[23] = 120;  // gamma 2.2
  // The four 18-byte descriptors start at 54, 72, 90 and 108. The first is the preferred timing,
  // so the image's own size must go here.
  put_dtd(b + 54, timing_of(s, f), hcm * 10, vcm * 10);
  if (f == VGA) {
    uint8_t* d = b + 72;  // further standard timings
    // The leading zero bytes stand where a timing has its clock and mark this descriptor as
    // something other than a timing.
    memset(d, 0, 18);
    d[3] = 0xFA;
    const uint8_t more[12] = {0xA9, 0xC0, 0x8B, 0xC0, 0x81, 0xCF, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    memcpy(d + 5, more, 12);
    d[17] = 0x0A;
    edid_put_text(b + 90, 0xFC, "QEL_VGA");
    edid_put_text(b + 108, 0xFF, "1231321232121");
  } else {
    edid_put_text(b + 72, 0xFC, f == HDMI ? "QEL_HDMI" : "QEL_DVI");
    edid_put_range_limits(b + 90, 55, 75, 15, 83, 17);  // 55-75 Hz, 15-83 kHz, 170 MHz
    edid_put_text(b + 108, 0xFF, "0000000000001");
  }
  if (f == HDMI) {
    // The extension count; without it a reader would not look for the second block. It lies under
    // the base block's checksum, so it must be set before that is computed.
    b[126] = 1;
    cea_block(b + 128, hcm * 10, vcm * 10);
  }
  edid_put_checksum(b);
  return img;
}

// Keeps the bytes in a true array, which the public references to uint8_t[EDID_SIZE] can bind to.
// The vector must hold at least EDID_SIZE bytes.
struct Image {
  uint8_t bytes[EDID_SIZE];
  explicit Image(const std::vector<uint8_t>& v) { memcpy(bytes, v.data(), EDID_SIZE); }
};
}  // namespace

// The public name refers to the bytes inside the built object, so there is no second copy. The
// bytes are filled during dynamic initialisation, so static initialisers in other files must not
// rely on them.
#define QEL_EDID_IMAGE(name, ...)                        \
  namespace {                                            \
  const Image name##_built(build(__VA_ARGS__));          \
  }                                                      \
  const uint8_t (&name)[EDID_SIZE] = name##_built.bytes;

// Each image is built once at start-up; the names are bound to them.
QEL_EDID_IMAGE(edid_vga_1024x768, VGA, S1024x768)
QEL_EDID_IMAGE(edid_vga_1920x1200, VGA, S1920x1200)
QEL_EDID_IMAGE(edid_vga_1920x1080, VGA, S1920x1080)
QEL_EDID_IMAGE(edid_dvi_1920x1200, DVI, S1920x1200)
QEL_EDID_IMAGE(edid_dvi_1024x768, DVI, S1024x768)
QEL_EDID_IMAGE(edid_dvi_720p, DVI, S720p)
QEL_EDID_IMAGE(edid_dvi_1280x960, DVI, S1280x960)
QEL_EDID_IMAGE(edid_dvi_1680x1050, DVI, S1680x1050)
QEL_EDID_IMAGE(edid_dvi_1920x1080, DVI, S1920x1080)
QEL_EDID_IMAGE(edid_dvi_1920x1200_L, DVI, S1920x1200, true)
QEL_EDID_IMAGE(edid_hdmi_1920x1200, HDMI, S1920x1200)
QEL_EDID_IMAGE(edid_hdmi_1024x768, HDMI, S1024x768)
QEL_EDID_IMAGE(edid_hdmi_720p, HDMI, S720p)
QEL_EDID_IMAGE(edid_hdmi_1280x960, HDMI, S1280x960)
QEL_EDID_IMAGE(edid_hdmi_1680x1050, HDMI, S1680x1050)
QEL_EDID_IMAGE(edid_hdmi_1920x1080, HDMI, S1920x1200)
QEL_EDID_IMAGE(edid_hdmi_1920x1200_L, HDMI, S1280x960)

const uint8_t edid_null[EDID_SIZE] = {0};

namespace {
struct Named {
  const char* name;
  const uint8_t* bytes;
};
// The text comes from the identifier itself, so a row's name and its image cannot drift apart.
#define QEL_EDID_ROW(n) {#n, n}
const Named kImages[] = {
    QEL_EDID_ROW(edid_vga_1024x768),   QEL_EDID_ROW(edid_vga_1920x1200),   QEL_EDID_ROW(edid_vga_1920x1080),
    QEL_EDID_ROW(edid_dvi_1920x1200),  QEL_EDID_ROW(edid_dvi_1024x768),    QEL_EDID_ROW(edid_dvi_720p),
    QEL_EDID_ROW(edid_dvi_1280x960),   QEL_EDID_ROW(edid_dvi_1680x1050),   QEL_EDID_ROW(edid_dvi_1920x1080),
    QEL_EDID_ROW(edid_dvi_1920x1200_L), QEL_EDID_ROW(edid_hdmi_1920x1200), QEL_EDID_ROW(edid_hdmi_1024x768),
    QEL_EDID_ROW(edid_hdmi_720p),      QEL_EDID_ROW(edid_hdmi_1280x960),   QEL_EDID_ROW(edid_hdmi_1680x1050),
    QEL_EDID_ROW(edid_hdmi_1920x1080), QEL_EDID_ROW(edid_hdmi_1920x1200_L), QEL_EDID_ROW(edid_null),
};
}  // namespace

// Kept by hand beside kImages: a new image needs an entry in both, or it is listed but not found,
// or found but not listed.
const char* const edid_image_names[] = {
    "edid_vga_1024x768",   "edid_vga_1920x1200",   "edid_vga_1920x1080",  "edid_dvi_1920x1200",
    "edid_dvi_1024x768",   "edid_dvi_720p",        "edid_dvi_1280x960",   "edid_dvi_1680x1050",
    "edid_dvi_1920x1080",  "edid_dvi_1920x1200_L", "edid_hdmi_1920x1200", "edid_hdmi_1024x768",
    "edid_hdmi_720p",      "edid_hdmi_1280x960",   "edid_hdmi_1680x1050", "edid_hdmi_1920x1080",
    "edid_hdmi_1920x1200_L", "edid_null",          nullptr,
};

// Exact, case-sensitive match. "edid_null" returns a valid pointer to zero bytes, unlike an
// unknown name. The bytes are static and must not be freed.
const uint8_t* edid_image(const char* name) {
  if (!name) return nullptr;
  for (const Named& n : kImages)
    if (strcmp(n.name, name) == 0) return n.bytes;
  return nullptr;
}
