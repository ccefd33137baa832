/*
 * Works out which video signal the simulated receiver sees and answers register accesses from it.
 * sim_signal_current merges three sources, each overriding the one before: built-in defaults, the
 * timing the capture driver was told, and the scenario. Its result feeds both the measurement
 * registers and sim_querystd_number, so the two agree on the timing. The remaining registers, the
 * driver state, the capture window and the custom standard are files under the root that are
 * opened again on each call and not cached here, so a change made by one process shows in the next
 * read of another.
 */
#include "platform/board/sim_receiver.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/board_type.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "platform/board/sim_input.h"
#include "platform/sys/sim_faults.h"

namespace {
// The receivers' standard numbers with the timing each selects, in the order
// the receivers prefer them when several numbers fit one timing.
const SimStdRow kBitmaskRows[] = {
    {0xB000ULL, "vga", 720, 480, 30, 0},  // VGA_720x480_30Hz
    {0xFFULL, "vga", 720, 576, 25, 0},  // VGA_720x576_25Hz
    {0x40000000ULL, "vga", 720, 480, 60, 0},  // VGA_720x480_60Hz
    {0x80000000ULL, "vga", 720, 576, 50, 0},  // VGA_720x576_50Hz
    {0x1000000000000ULL, "vga", 1280, 720, 60, 0},  // YPbPr_1280x720_60Hz
    {0x80000000000000ULL, "vga", 1280, 720, 50, 0},  // YPbPr_1280x720_50Hz
    {0x40000000000000ULL, "vga", 1280, 720, 30, 0},  // YPbPr_1280x720_30Hz
    {0x2000000000000ULL, "vga", 1920, 1080, 60, 1},  // YPbPr_1920x1080i_30Hz
    {0x4000000000000ULL, "vga", 1920, 1080, 50, 1},  // YPbPr_1920x1080i_25Hz
    {0x200000000000000ULL, "vga", 1920, 1080, 30, 0},  // YPbPr_1920x1080_30Hz
    {0x100000000000000ULL, "vga", 1920, 1080, 25, 0},  // YPbPr_1920x1080_25Hz
    {0x400000000000000ULL, "vga", 1920, 1080, 24, 0},  // YPbPr_1920x1080_24Hz
    {0x1000000000000000ULL, "vga", 800, 600, 60, 0},  // VGA_800x600_60Hz
    {0x2000000000000000ULL, "vga", 1024, 768, 60, 0},  // VGA_1024x768_60Hz
    {0x4000000000000000ULL, "vga", 1280, 1024, 60, 0},  // VGA_1280x1024_60Hz
    {0x800000000000000ULL, "vga", 1600, 1200, 60, 0},  // VGA_1600x1200_60Hz
    {0x8000000000000ULL, "vga", 1280, 768, 60, 0},  // VGA_1280x768_60Hz
    {0x10000000000000ULL, "vga", 1440, 900, 60, 0},  // VGA_1440x900_60Hz
    {0x10000000ULL, "vga", 1280, 800, 60, 0},  // VGA_1280x800_60Hz
    {0x20000000ULL, "vga", 1280, 960, 60, 0},  // VGA_1280x960_60Hz
    {0x200000000ULL, "vga", 1360, 768, 60, 0},  // VGA_1360x768_60Hz
    {0x400000000ULL, "vga", 1920, 1080, 60, 0},  // VGA_1920x1080_60Hz
    {0x800000000ULL, "vga", 1400, 1050, 60, 0},  // VGA_1400x1050_60Hz
    {0x1000000000ULL, "vga", 1680, 1050, 60, 0},  // VGA_1680x1050_60Hz
    {0x4000000000ULL, "vga", 1920, 1080, 50, 0},  // VGA_1920x1080_50Hz
    {0x8000000000ULL, "vga", 1600, 900, 60, 0},  // VGA_1600x900_60Hz
    {0x10000000000ULL, "vga", 1920, 1200, 60, 0},  // VGA_1920x1200_60Hz
    {0, nullptr, 0, 0, 0, 0},
};
// Two numbers stand in two rows: 0x2A and 0x14 each cover 1280x720 at 60 and at 50 Hz. Lookup by
// number stops at the first match and so gives 60 Hz, while lookup by timing finds either row and
// gives the same number. Swapping such a pair would change the timing selected by S_STD. The
// closing row with a null family ends the loops over the table.
const SimStdRow kAdv7441Rows[] = {
    {0x8ULL, "vga", 640, 480, 60, 0},  // VGA_640x480_60Hz
    {0x2AULL, "vga", 1280, 720, 60, 0},  // YPbPr_1280x720_60Hz
    {0x2AULL, "vga", 1280, 720, 50, 0},  // YPbPr_1280x720_50Hz
    {0x2CULL, "vga", 1920, 1080, 60, 1},  // YPbPr_1920x1080i_30Hz
    {0x1ULL, "vga", 800, 600, 60, 0},  // VGA_800x600_60Hz
    {0xCULL, "vga", 1024, 768, 60, 0},  // VGA_1024x768_60Hz
    {0x5ULL, "vga", 1280, 1024, 60, 0},  // VGA_1280x1024_60Hz
    {0x41ULL, "vga", 1600, 1200, 60, 0},  // VGA_1600x1200_60Hz
    {0x39ULL, "vga", 1280, 768, 60, 0},  // VGA_1280x768_60Hz
    {0x3DULL, "vga", 1440, 900, 60, 0},  // VGA_1440x900_60Hz
    {0x3AULL, "vga", 1280, 800, 60, 0},  // VGA_1280x800_60Hz
    {0x3BULL, "vga", 1280, 960, 60, 0},  // VGA_1280x960_60Hz
    {0x3CULL, "vga", 1360, 768, 60, 0},  // VGA_1360x768_60Hz
    {0x42ULL, "vga", 1920, 1080, 60, 0},  // VGA_1920x1080_60Hz
    {0x3EULL, "vga", 1400, 1050, 60, 0},  // VGA_1400x1050_60Hz
    {0x3FULL, "vga", 1680, 1050, 60, 0},  // VGA_1680x1050_60Hz
    {0x2EULL, "vga", 1920, 1080, 50, 0},  // VGA_1920x1080_50Hz
    {0x40ULL, "vga", 1600, 900, 60, 0},  // VGA_1600x900_60Hz
    {0x43ULL, "vga", 1920, 1200, 60, 0},  // VGA_1920x1200_60Hz
    {0x3ULL, "vga", 800, 600, 75, 0},  // VGA_800x600_75Hz
    {0xDULL, "vga", 1024, 768, 70, 0},  // VGA_1024x768_70Hz
    {0xEULL, "vga", 1024, 768, 75, 0},  // VGA_1024x768_75Hz
    {0x6ULL, "vga", 1280, 1024, 75, 0},  // VGA_1280x1024_75Hz
    {0x14ULL, "hdmi", 1280, 720, 60, 0},  // HDMI_1280x720_60Hz
    {0x15ULL, "hdmi", 1920, 1080, 60, 0},  // HDMI_1920x1080_60Hz
    {0x49ULL, "vga", 1600, 1200, 75, 0},  // VGA_1600x1200_75Hz
    {0x45ULL, "vga", 1280, 768, 75, 0},  // VGA_1280x768_75Hz
    {0x47ULL, "vga", 1440, 900, 75, 0},  // VGA_1440x900_75Hz
    {0x46ULL, "vga", 1280, 800, 75, 0},  // VGA_1280x800_75Hz
    {0x44ULL, "vga", 1280, 720, 75, 0},  // VGA_1280x720_75Hz
    {0x48ULL, "vga", 1400, 1050, 75, 0},  // VGA_1400x1050_75Hz
    {0x4EULL, "vga", 1600, 1200, 85, 0},  // VGA_1600x1200_85Hz
    {0x4AULL, "vga", 1280, 768, 85, 0},  // VGA_1280x768_85Hz
    {0x4DULL, "vga", 1440, 900, 85, 0},  // VGA_1440x900_85Hz
    {0x4BULL, "vga", 1280, 800, 85, 0},  // VGA_1280x800_85Hz
    {0x4CULL, "vga", 1280, 960, 85, 0},  // VGA_1280x960_85Hz
    {0x1CULL, "hdmi", 800, 600, 60, 0},  // HDMI_800x600_60Hz
    {0x26ULL, "hdmi", 1024, 768, 60, 0},  // HDMI_1024x768_60Hz
    {0x20ULL, "hdmi", 1280, 1024, 60, 0},  // HDMI_1280x1024_60Hz
    {0x14ULL, "hdmi", 1280, 720, 50, 0},  // HDMI_1280x720_50Hz
    {0x52ULL, "hdmi", 1280, 768, 60, 0},  // HDMI_1280x768_60Hz
    {0x53ULL, "hdmi", 1280, 800, 60, 0},  // HDMI_1280x800_60Hz
    {0x54ULL, "hdmi", 1280, 960, 60, 0},  // HDMI_1280x960_60Hz
    {0x55ULL, "hdmi", 1360, 768, 60, 0},  // HDMI_1360x768_60Hz
    {0x56ULL, "hdmi", 1440, 900, 60, 0},  // HDMI_1440x900_60Hz
    {0x57ULL, "hdmi", 1400, 1050, 60, 0},  // HDMI_1400x1050_60Hz
    {0x58ULL, "hdmi", 1680, 1050, 60, 0},  // HDMI_1680x1050_60Hz
    {0x59ULL, "hdmi", 1600, 900, 60, 0},  // HDMI_1600x900_60Hz
    {0x5AULL, "hdmi", 1600, 1200, 60, 0},  // HDMI_1600x1200_60Hz
    {0x5CULL, "hdmi", 1920, 1200, 60, 0},  // HDMI_1920x1200_60Hz
    {0x28ULL, "hdmi", 1024, 768, 75, 0},  // HDMI_1024x768_75Hz
    {0x5DULL, "hdmi", 1280, 720, 75, 0},  // HDMI_1280x720_75Hz
    {0x5EULL, "hdmi", 1280, 768, 75, 0},  // HDMI_1280x768_75Hz
    {0x5FULL, "hdmi", 1280, 800, 75, 0},  // HDMI_1280x800_75Hz
    {0x21ULL, "hdmi", 1280, 1024, 75, 0},  // HDMI_1280x1024_75Hz
    {0x60ULL, "hdmi", 1440, 900, 75, 0},  // HDMI_1440x900_75Hz
    {0x61ULL, "hdmi", 1400, 1050, 75, 0},  // HDMI_1400x1050_75Hz
    {0x62ULL, "hdmi", 1600, 1200, 75, 0},  // HDMI_1600x1200_75Hz
    {0x63ULL, "hdmi", 1280, 768, 85, 0},  // HDMI_1280x768_85Hz
    {0x64ULL, "hdmi", 1280, 800, 85, 0},  // HDMI_1280x800_85Hz
    {0x65ULL, "hdmi", 1280, 960, 85, 0},  // HDMI_1280x960_85Hz
    {0x66ULL, "hdmi", 1440, 900, 85, 0},  // HDMI_1440x900_85Hz
    {0x67ULL, "hdmi", 1600, 1200, 85, 0},  // HDMI_1600x1200_85Hz
    {0x10ULL, "hdmi", 720, 480, 60, 1},  // HDMI_720x480i_60Hz
    {0x12ULL, "hdmi", 720, 480, 60, 0},  // HDMI_720x480p_60Hz
    {0x11ULL, "hdmi", 720, 576, 50, 1},  // HDMI_720x576i_50Hz
    {0x13ULL, "hdmi", 720, 576, 50, 0},  // HDMI_720x576p_50Hz
    {0x17ULL, "hdmi", 1920, 1080, 50, 1},  // HDMI_1920x1080i_50Hz
    {0x18ULL, "hdmi", 1920, 1080, 60, 1},  // HDMI_1920x1080i_60Hz
    {0x1AULL, "hdmi", 1920, 1080, 50, 0},  // HDMI_1920x1080p_50Hz
    {0, nullptr, 0, 0, 0, 0},
};
// Refresh counts fields in the interlaced rows, so 1920x1080 interlaced at 60 means 30 whole
// pictures a second. All rows share the family "sdi"; a signal of another family can still match
// on timing in the second pass of sim_querystd_number.
const SimStdRow kGv7601Rows[] = {
    {0x4ULL, "sdi", 1280, 720, 60, 0},  // SDIA_1280x720_60Hz
    {0xBULL, "sdi", 1920, 1080, 60, 0},  // SDIA_1920x1080_60Hz
    {0x2ULL, "sdi", 720, 480, 60, 1},  // SDIA_720x480i_60Hz
    {0x3ULL, "sdi", 720, 576, 50, 1},  // SDIA_720x576i_50Hz
    {0x1ULL, "sdi", 720, 576, 50, 0},  // SDIA_720x576p_50Hz
    {0xAULL, "sdi", 1920, 1080, 50, 1},  // SDIA_1920x1080i_50Hz
    {0x9ULL, "sdi", 1920, 1080, 60, 1},  // SDIA_1920x1080i_60Hz
    {0xCULL, "sdi", 1920, 1080, 50, 0},  // SDIA_1920x1080p_50Hz
    {0xDULL, "sdi", 1920, 1080, 30, 0},  // SDIA_1920x1080p_30Hz
    {0xEULL, "sdi", 1920, 1080, 25, 0},  // SDIA_1920x1080p_25Hz
    {0xFULL, "sdi", 1920, 1080, 24, 0},  // SDIA_1920x1080p_24Hz
    {0x5ULL, "sdi", 1280, 720, 50, 0},  // SDIA_1280x720p_50Hz
    {0x6ULL, "sdi", 1280, 720, 30, 0},  // SDIA_1280x720p_30Hz
    {0x7ULL, "sdi", 1280, 720, 25, 0},  // SDIA_1280x720p_25Hz
    {0x8ULL, "sdi", 1280, 720, 24, 0},  // SDIA_1280x720p_24Hz
    {0, nullptr, 0, 0, 0, 0},
};


// Registers whose value comes from the signal instead of the register file. This list and the
// cases in measurement() must change together: a register listed only here reads 0, and one with a
// case only there is read from the file.
bool is_measurement(int addr, int reg) {
  if (addr == 0x35) return reg >= 0x07 && reg <= 0x0A;
  if (addr == 0x21) return reg >= 0xB1 && reg <= 0xB4;
  if (addr == 0x5C) return reg == 0x37 || reg == 0x38;
  if (addr == 0x34) return reg >= 0x07 && reg <= 0x0A;
  if (addr == 0x22) return reg == 0xA3 || reg == 0xA4 || reg == 0xB1 || reg == 0xB2;
  return false;
}

// One file per chip address, such as /sim/receiver/i2c-0x5c.bin for 0x5C, in which the register
// number is the byte offset.
std::string reg_file(int addr) {
  char name[64];
  snprintf(name, sizeof name, "/sim/receiver/i2c-0x%02x.bin", addr);
  return qel_path(name);
}

// The buffer is cleared first, so a register beyond the end of the file reads as zero just as one
// in a missing file does. Only a failing pread gives -1; a short read counts as success.
int file_read(const std::string& path, off_t off, void* buf, size_t n) {
  memset(buf, 0, n);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;  // never written: all zero
  ssize_t r = pread(fd.get(), buf, n, off);
  return r < 0 ? -1 : 0;
}

// There is no O_TRUNC, so the other registers in the file keep their values. Writing past the end
// leaves a gap that reads as zero, for example when register 0x0B is the first one written.
int file_write(const std::string& path, off_t off, const void* buf, size_t n) {
  std::string dir = path.substr(0, path.rfind('/'));
  qel_mkdirs(dir);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return -1;
  return pwrite(fd.get(), buf, n, off) == static_cast<ssize_t>(n) ? 0 : -1;
}

// The receiver driver's embedded-audio file, "<source> <rate>\n": the first
// character is the audio input the encoder selected (the encoder writes it),
// the decimal number from the third character on is the rate of the audio in
// the signal, which the receiver keeps in step with the scenario. Only the
// rate part is written, so the encoder's character is never overwritten.
void sync_audio_proc(SimReceiverKind kind, const SimInput& in) {
  if (kind == SIM_RX_BITMASK) return;  // the VGA receiver carries no audio
  std::string path = qel_path(kind == SIM_RX_GV7601 ? "/proc/gv7601/audio" : "/proc/adv7441/audio");
  char rate[24];
  // The text begins with the blank, so it belongs at offset 1, right after the source character.
  // For 48000 it is " 48000\n" with n = 7, and the complete file "0 48000\n" has 8 bytes. Negative
  // rates are written as 0.
  int n = snprintf(rate, sizeof rate, " %d\n", std::max(in.audio_rate, 0));
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    qel_mkdirs(path.substr(0, path.rfind('/')));
    fd = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
  }
  char cur[64];
  ssize_t got = pread(fd.get(), cur, sizeof cur, 0);
  // sim_signal_current comes through here on each call, as often as once per picture, so an
  // unchanged rate must not cause a write. The length is compared too, because a longer old file
  // could begin with the same text.
  if (got == n + 1 && memcmp(cur + 1, rate, static_cast<size_t>(n)) == 0) return;  // already so
  if (got <= 0 && pwrite(fd.get(), "0", 1, 0) != 1) return;  // a new file: line input until told
  if (pwrite(fd.get(), rate, static_cast<size_t>(n), 1) != n) return;
  // Cuts off the tail of a longer old rate: going from 48000 to 8000 would otherwise leave a stray
  // line end behind the new text.
  if (ftruncate(fd.get(), n + 1) != 0) return;
}

// Appends one line in a single write with O_APPEND, so lines from several processes go to the end
// instead of over each other. The width is the number of hex digits: 2 for byte registers, 4 for
// the SPI words. A failure is ignored, and the register write still goes ahead.
void log_write(const char* bus, int addr, int reg, unsigned val, int width) {
  qel_mkdirs(qel_path("/sim"));
  UniqueFd fd(open(qel_path("/sim/receiver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%lld %s 0x%02x 0x%02x 0x%0*x\n", static_cast<long long>(qel_mono_ms()), bus,
                   addr, reg, width, val);
  if (write(fd.get(), line, static_cast<size_t>(n)) < 0) return;
}

// The measurement registers of the three receivers for the present signal.
uint8_t measurement(int addr, int reg) {
  SimSignal s = sim_signal_current();
  if (!s.present) return 0;
  // An interlaced signal is measured by the field. For 1920x1080 interlaced, lines is 565 and mh
  // is 540, while the width stays whole.
  int lines = sim_lines_per_field(s.height, s.interlaced);
  int mh = s.interlaced ? s.height / 2 : s.height;
  // The HDMI receiver counts 28.636 MHz crystal clocks over 8 lines (block
  // length) and the lines of a field (line counter).
  int refresh = s.refresh > 0 ? s.refresh : 60;
  // The constant is eight times the crystal rate, and refresh times lines is the line rate. For
  // 1280x720 at 60 Hz there are 756 lines, so bl = 229090912 / 45360, rounded to 5051 (0x13BB);
  // register 0xB1 of 0x21 then reads 0x13 and 0xB2 reads 0xBB.
  long bl = lround(229090912.0 / (static_cast<double>(refresh) * lines));
  if (bl < 1) bl = 1;
  // The registers hold 14 bits. A slow timing such as 480 lines at 24 Hz gives about 18865, which
  // the masks below would turn into a small, wrong value; the limit keeps it at the top of the
  // range.
  if (bl > 0x3FFF) bl = 0x3FFF;
  // Address and register form one key, so 0x3507 is register 0x07 of chip 0x35. Values are split
  // into a masked high byte and a low byte: a width of 1280 reads as 0x05 and 0x00.
  switch (addr << 8 | reg) {
    case 0x3507: return static_cast<uint8_t>((s.width >> 8) & 0x0F);
    case 0x3508: return static_cast<uint8_t>(s.width & 0xFF);
    case 0x3509: return static_cast<uint8_t>((mh >> 8) & 0x0F);
    case 0x350A: return static_cast<uint8_t>(mh & 0xFF);
    case 0x21B1: return static_cast<uint8_t>((bl >> 8) & 0x3F);
    case 0x21B2: return static_cast<uint8_t>(bl & 0xFF);
    case 0x21B3: return static_cast<uint8_t>((lines >> 8) & 0x07);
    case 0x21B4: return static_cast<uint8_t>(lines & 0xFF);
    case 0x5C38: return static_cast<uint8_t>((lines >> 8) & 0x0F);
    case 0x5C37: return static_cast<uint8_t>(lines & 0xFF);
    // The serial-control board's receiver: picture size in its HDMI map,
    // lock flag (bit 7), block length and line count in its CP map.
    case 0x3407: return static_cast<uint8_t>((s.width >> 8) & 0x1F);
    case 0x3408: return static_cast<uint8_t>(s.width & 0xFF);
    case 0x3409: return static_cast<uint8_t>((mh >> 8) & 0x1F);
    case 0x340A: return static_cast<uint8_t>(mh & 0xFF);
    // Bit 7 is set whenever this line is reached, since a missing signal has already returned 0.
    // For the 5051 of 1280x720 at 60 Hz it reads 0x93.
    case 0x22B1: return static_cast<uint8_t>(0x80 | ((bl >> 8) & 0x3F));
    case 0x22B2: return static_cast<uint8_t>(bl & 0xFF);
    case 0x22A3: return static_cast<uint8_t>((lines >> 8) & 0x0F);
    case 0x22A4: return static_cast<uint8_t>(lines & 0xFF);
  }
  return 0;
}
}  // namespace

// Board types other than 3 and 7 all get the HDMI/DVI receiver, including values this code does
// not know.
SimReceiverKind sim_receiver_kind() {
  int b = get_boardtype();
  if (b == 3) return SIM_RX_BITMASK;
  if (b == 7) return SIM_RX_GV7601;
  return SIM_RX_ADV7441;
}

const char* sim_board_family() {
  switch (sim_receiver_kind()) {
    case SIM_RX_BITMASK: return "vga";
    case SIM_RX_GV7601: return "sdi";
    default: return "hdmi";
  }
}

const SimStdRow* sim_std_rows(SimReceiverKind kind) {
  switch (kind) {
    case SIM_RX_BITMASK: return kBitmaskRows;
    case SIM_RX_GV7601: return kGv7601Rows;
    default: return kAdv7441Rows;
  }
}

// Returns the first row with the number, so the row order decides when a number occurs twice. The
// pointer leads into a static table and must not be freed.
const SimStdRow* sim_std_lookup(SimReceiverKind kind, uint64_t number) {
  for (const SimStdRow* r = sim_std_rows(kind); r->family; r++)
    if (r->number == number) return r;
  return nullptr;
}

SimDriverState sim_driver_state_load() {
  SimDriverState st;
  FILE* fp = fopen(qel_path("/sim/video0.state").c_str(), "re");
  if (!fp) return st;
  unsigned long long std = 0;
  unsigned fourcc = 0;
  // One converted field is enough: a file that holds only std leaves the size and format at 0,
  // which readers take as not set. Std and fourcc are hexadecimal without a prefix, in the form
  // sim_driver_state_store writes.
  if (fscanf(fp, "std=%llx width=%d height=%d fourcc=%x", &std, &st.width, &st.height, &fourcc) >= 1) {
    st.std = std;
    st.pixelformat = fourcc;
  }
  fclose(fp);
  return st;
}

// The field names, their order and the hexadecimal form must match the scan in
// sim_driver_state_load.
int sim_driver_state_store(const SimDriverState& st) {
  char text[128];
  int n = snprintf(text, sizeof text, "std=%llx width=%d height=%d fourcc=%x\n",
                   static_cast<unsigned long long>(st.std), st.width, st.height, st.pixelformat);
  qel_mkdirs(qel_path("/sim"));
  return atomic_file_replace(qel_path("/sim/video0.state"), text, static_cast<size_t>(n), 0644) == 0 ? 0 : -1;
}

// Adds an approximate blanking interval: a 24th of the height but at least 3 lines, plus 6. For
// 720 that is 720 + 30 + 6 = 756; for 1080 interlaced it is 1131 / 2 = 565, the half line being
// dropped.
int sim_lines_per_field(int height, int interlaced) {
  int total = height + std::max(height / 24, 3) + 6;
  return interlaced ? total / 2 : total;
}

// Starts from the struct's defaults, 1280x720 at 60 Hz and present. A fixed or custom standard
// then replaces the timing, and last the scenario replaces whatever it sets. A number with no row,
// such as an automatic one, leaves the default timing in place.
SimSignal sim_signal_current() {
  SimSignal s;
  SimInput in = sim_input_load();
  SimReceiverKind kind = sim_receiver_kind();
  s.family = sim_board_family();
  // The timing the driver was told to expect: a fixed standard, or the
  // custom timing when a custom standard was applied.
  sync_audio_proc(kind, in);
  SimDriverState st = sim_driver_state_load();
  if (const SimStdRow* r = st.std ? sim_std_lookup(kind, st.std) : nullptr) {
    s.width = r->width;
    s.height = r->height;
    s.refresh = r->refresh;
    s.interlaced = r->interlaced;
  } else if (st.std == ADV7441_NONSTD_VGA_CUSTOMER || st.std == ADV7441_NONSTD_HDMI_CUSTOMER ||
             (kind == SIM_RX_GV7601 && st.std == GV7601_NONSTD_CUSTOMER)) {
    adv7441_params p;
    // A custom number whose record is missing or has no positive size keeps the default timing.
    // The frame rate is taken only when positive, so the refresh stays usable as a divisor.
    if (sim_customstd_load(&p) && p.format.width > 0 && p.format.height > 0) {
      s.width = p.format.width;
      s.height = p.format.height;
      if (p.format.framerate > 0) s.refresh = p.format.framerate;
    }
  }
  // Two different flags: in.present false ends the merge here with a signal that still counts as
  // present, while in.signal equal to 0 is what takes the signal away.
  if (!in.present) return s;
  s.stamp = sim_input_stamp();
  s.present = in.signal != 0;
  if (!in.family.empty()) s.family = in.family;
  if (in.width > 0) s.width = in.width;
  if (in.height > 0) s.height = in.height;
  if (in.refresh > 0) s.refresh = in.refresh;
  // Once the scenario sets any part of the timing, its interlaced value counts even when it is 0:
  // a driver standard of 1080 interlaced with a scenario of 1280x720 becomes progressive. Without
  // a timing of its own, the scenario can only switch interlacing on.
  if (in.width > 0 || in.height > 0 || in.refresh > 0) s.interlaced = in.interlaced;
  else if (in.interlaced) s.interlaced = 1;
  s.free_run = in.free_run;
  s.source = in.source;
  s.still_auto = in.still_auto;
  s.querystd_eagain = in.querystd_eagain;
  return s;
}

// The timing must match exactly in size, refresh and interlacing. On the ADV7441 an "hdmi" signal
// of 1920x1080 at 60 Hz skips the "vga" row 0x42 and gives 0x15, while an "hdmi" signal of 640x480
// at 60 Hz has no row of its own family and gets 0x8 in the second pass.
uint64_t sim_querystd_number(const SimSignal& sig) {
  SimReceiverKind kind = sim_receiver_kind();
  if (!sig.present) return kind == SIM_RX_GV7601 ? GV7601_NONSTD_AUTO : 0;
  const SimStdRow* rows = sim_std_rows(kind);
  // A row of the signal's own family first, then any row of that timing.
  for (int pass = 0; pass < 2; pass++)
    for (const SimStdRow* r = rows; r->family; r++)
      if ((pass == 1 || sig.family == r->family) && r->width == sig.width && r->height == sig.height &&
          r->refresh == sig.refresh && r->interlaced == sig.interlaced)
        return r->number;
  // A timing the receiver has no number for: still searching.
  switch (kind) {
    case SIM_RX_GV7601: return GV7601_NONSTD_AUTO;
    case SIM_RX_ADV7441: return sig.family == "vga" ? ADV7441_STD_VGA_AUTO : ADV7441_NONSTD_HDMI_AUTO;
    default: return 0;
  }
}

bool sim_rx_present(int addr) {
  return addr == 0x35 || addr == 0x21 || addr == 0x5C || addr == 0x37 || addr == 0x34 || addr == 0x22;
}

// Builds the key under which a fault is listed, such as /dev/i2c/0@0x21:0xb1, in lower-case hex
// with two digits. The route is not part of it. The callers take 0 as no fault and anything else
// as the errno to report.
int sim_rx_fault(int addr, int reg) {
  char path[64];
  snprintf(path, sizeof path, "/dev/i2c/0@0x%02x:0x%02x", addr, reg);
  return sim_fault_check("i2c", path, 0);
}

// The fault check comes before the measurement, so computed registers can be made to fail as well.
int sim_rx_read(const char* bus, int addr, int reg, uint8_t* val) {
  (void)bus;
  if (!sim_rx_present(addr) || reg < 0 || reg > 255) {
    errno = ENXIO;
    return -1;
  }
  if (int e = sim_rx_fault(addr, reg)) {
    errno = e;
    return -1;
  }
  if (is_measurement(addr, reg)) {
    *val = measurement(addr, reg);
    return 0;
  }
  return file_read(reg_file(addr), reg, val, 1);
}

// Logging follows the address and fault checks but precedes the measurement test. Rejected
// accesses therefore leave no line, whereas a write to a measurement register is logged although
// it changes nothing.
int sim_rx_write(const char* bus, int addr, int reg, uint8_t val) {
  if (!sim_rx_present(addr) || reg < 0 || reg > 255) {
    errno = ENXIO;
    return -1;
  }
  if (int e = sim_rx_fault(addr, reg)) {
    errno = e;
    return -1;
  }
  log_write(bus, addr, reg, val, 2);
  if (is_measurement(addr, reg)) return 0;  // read-only: the write is taken and has no effect
  return file_write(reg_file(addr), reg, &val, 1);
}

// Registers are 16 bits wide, so register n sits at byte 2n, in the host's byte order; 4095 ends
// at byte 8191. Injected I2C faults are not consulted on this route.
int sim_spi_read(int reg, uint16_t* val) {
  if (reg < 0 || reg > 4095) {
    errno = EINVAL;
    return -1;
  }
  return file_read(qel_path("/sim/receiver/spi.bin"), reg * 2, val, 2);
}

int sim_spi_write(int reg, uint16_t val) {
  if (reg < 0 || reg > 4095) {
    errno = EINVAL;
    return -1;
  }
  log_write("spi", 0, reg, val, 4);
  return file_write(qel_path("/sim/receiver/spi.bin"), reg * 2, &val, 2);
}

capture_window_rec sim_capwin_load() {
  capture_window_rec w = {1, 0, 0, 0, 0};
  FILE* fp = fopen(qel_path("/sim/capture_window").c_str(), "re");
  if (fp) {
    // All four numbers or none: a partly read line could have filled some fields, so the record is
    // reset. An all-zero window is what the driver's g_capwin takes as not set.
    if (fscanf(fp, "left=%d top=%d width=%d height=%d", &w.left, &w.top, &w.width, &w.height) != 4)
      w = {1, 0, 0, 0, 0};
    fclose(fp);
  }
  return w;
}

int sim_capwin_store(const capture_window_rec& w) {
  char text[96];
  int n = snprintf(text, sizeof text, "left=%d top=%d width=%d height=%d\n", w.left, w.top, w.width, w.height);
  qel_mkdirs(qel_path("/sim"));
  return atomic_file_replace(qel_path("/sim/capture_window"), text, static_cast<size_t>(n), 0644) == 0 ? 0 : -1;
}

// The file is a raw image of the struct, so one shorter than the struct counts as none. In that
// case the record may be partly filled, and callers must look at the result before using it.
bool sim_customstd_load(adv7441_params* p) {
  memset(p, 0, sizeof *p);
  UniqueFd fd(open(qel_path("/sim/customstd.bin").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return pread(fd.get(), p, sizeof *p, 0) == static_cast<ssize_t>(sizeof *p);
}

int sim_customstd_store(const adv7441_params& p) {
  return file_write(qel_path("/sim/customstd.bin"), 0, &p, sizeof p);
}
