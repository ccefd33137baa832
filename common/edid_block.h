// Writers of the parts of an EDID image that every built-in image shares: the
// block header with the maker's id, the detailed timing descriptor, the text
// and range-limit display descriptors and the block checksum. constexpr, so
// that an image can also be built at compile time.
#pragma once
#include <cstdint>

// One detailed timing descriptor's fields, in the descriptor's own units.
struct EdidDetailedTiming {
  int clock10k;  // pixel clock in units of 10 kHz
  int hactive, hblank, hfront, hsync;
  int vactive, vblank, vfront, vsync;
  int hmm, vmm;   // image size in millimetres
  uint8_t flags;  // the descriptor's last byte: interlace, sync kind, polarities
};

// The 18-byte detailed timing descriptor at d (no border).
constexpr void edid_put_dtd(uint8_t* d, const EdidDetailedTiming& t) {
  d[0] = static_cast<uint8_t>(t.clock10k & 0xFF);
  d[1] = static_cast<uint8_t>(t.clock10k >> 8);
  d[2] = static_cast<uint8_t>(t.hactive & 0xFF);
  d[3] = static_cast<uint8_t>(t.hblank & 0xFF);
  d[4] = static_cast<uint8_t>(((t.hactive >> 8) << 4) | (t.hblank >> 8));
  d[5] = static_cast<uint8_t>(t.vactive & 0xFF);
  d[6] = static_cast<uint8_t>(t.vblank & 0xFF);
  d[7] = static_cast<uint8_t>(((t.vactive >> 8) << 4) | (t.vblank >> 8));
  d[8] = static_cast<uint8_t>(t.hfront & 0xFF);
  d[9] = static_cast<uint8_t>(t.hsync & 0xFF);
  d[10] = static_cast<uint8_t>(((t.vfront & 0x0F) << 4) | (t.vsync & 0x0F));
  d[11] = static_cast<uint8_t>(((t.hfront >> 8) << 6) | ((t.hsync >> 8) << 4) | ((t.vfront >> 4) << 2) |
                               (t.vsync >> 4));
  d[12] = static_cast<uint8_t>(t.hmm & 0xFF);
  d[13] = static_cast<uint8_t>(t.vmm & 0xFF);
  d[14] = static_cast<uint8_t>(((t.hmm >> 8) << 4) | (t.vmm >> 8));
  d[15] = 0;
  d[16] = 0;
  d[17] = t.flags;
}

// An 18-byte display descriptor holding a text (tag 0xFC name, 0xFF serial):
// at most 13 characters, ended by a line feed and padded with spaces.
constexpr void edid_put_text(uint8_t* d, uint8_t tag, const char* text) {
  d[0] = d[1] = d[2] = 0;
  d[3] = tag;
  d[4] = 0;
  int i = 0;
  for (; text[i] && i < 13; i++) d[5 + i] = static_cast<uint8_t>(text[i]);
  if (i < 13) d[5 + i++] = 0x0A;
  for (; i < 13; i++) d[5 + i] = 0x20;
}

// An 18-byte range-limits descriptor: vertical and horizontal rates (Hz,
// kHz), the highest pixel clock in units of 10 MHz, default timing formula.
constexpr void edid_put_range_limits(uint8_t* d, int vmin, int vmax, int hmin, int hmax, int clock10m) {
  d[0] = d[1] = d[2] = 0;
  d[3] = 0xFD;
  d[4] = 0;
  d[5] = static_cast<uint8_t>(vmin);
  d[6] = static_cast<uint8_t>(vmax);
  d[7] = static_cast<uint8_t>(hmin);
  d[8] = static_cast<uint8_t>(hmax);
  d[9] = static_cast<uint8_t>(clock10m);
  d[10] = 0x00;
  d[11] = 0x0A;
  for (int i = 12; i < 18; i++) d[i] = 0x20;
}

// The base block's fixed header and the maker's id "QEL" (three 5-bit
// letters, A = 1, big-endian): bytes 0-9.
constexpr void edid_put_header(uint8_t* b) {
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 0; i < 8; i++) b[i] = header[i];
  constexpr unsigned id = ((('Q' - '@') & 0x1F) << 10) | ((('E' - '@') & 0x1F) << 5) | (('L' - '@') & 0x1F);
  b[8] = static_cast<uint8_t>(id >> 8);
  b[9] = static_cast<uint8_t>(id & 0xFF);
}

// The last byte of a 128-byte block, making its byte sum 0 modulo 256.
constexpr void edid_put_checksum(uint8_t* block) {
  unsigned sum = 0;
  for (int i = 0; i < 127; i++) sum += block[i];
  block[127] = static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}
