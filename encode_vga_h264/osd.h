// Text overlay: burns the user text and the clock of osd.config into the luma
// plane of each captured 4:2:0 semi-planar picture. Glyphs come from
// unicode.font and are looked up once per load; drawing picks black or white
// per pixel against the picture underneath so the text stays readable.
#pragma once
#include <cstdint>
#include <ctime>

#include "common/osd_config.h"

constexpr int OSD_SLOT_COUNT = 4;  // overlay slots of the capture thread
constexpr int OSD_FORMAT_YUV420SEMI = 0;  // luma plane of an NV12 picture; the only format

// Fixed placement: user text at (5, 10); the clock's 19 characters (152
// pixels) end 5 pixels from the right edge.
constexpr int OSD_TEXT_X = 5;
constexpr int OSD_TEXT_Y = 10;
constexpr int OSD_CLOCK_RIGHT = 157;
constexpr int OSD_CLOCK_Y = 10;
// Every character the clock text can hold, plus the substitute '?'.
constexpr char OSD_CLOCK_CHARSET[] = "0123456789 /:?";

// One overlay slot. The loader fills region; the caller fills the picture size
// and format before creating the slot's object.
struct Qel_OSD_Attrs {
  int32_t width;
  int32_t height;
  int32_t format;
  OSD_Region* region;  // owned by the slot; released by Qel_OSD_FreeAttrs
};

// One glyph: codes up to 0xFF are 8x16 (one byte a row, bits[0..15]), codes
// above are 16x16 (two bytes a row, left byte first). MSB = leftmost pixel.
#pragma pack(push, 1)
struct OSD_Glyph {
  uint16_t code;
  uint8_t bits[32];
};
#pragma pack(pop)
static_assert(sizeof(OSD_Glyph) == 34, "OSD_Glyph is 34 bytes");

// One shown region with its glyphs, one per character of its text in order.
struct Qel_OSD_Object {
  int32_t width;
  int32_t height;
  int32_t format;
  OSD_Region* region;      // owned copy
  OSD_Glyph* font_table;   // owned
  int32_t font_table_size;
};
typedef Qel_OSD_Object* Qel_OSD_Handle;

// Reads osd.config into slots 0 (user text) and 1 (clock) as fresh region
// copies, with the fixed placement (the clock's x clamped to 0 on a picture
// narrower than the clock) and the clock's glyph set as its text. Region
// copies still held by those slots are released first, so the slots must be
// zeroed before the first load. Returns 2, or -1 (no overlay).
int Qel_OSD_LoadAttrs(Qel_OSD_Attrs attrs[OSD_SLOT_COUNT], int width);
// Releases the region copies of all slots and zeroes the slots.
void Qel_OSD_FreeAttrs(Qel_OSD_Attrs attrs[OSD_SLOT_COUNT]);

// Builds the object of one slot with its glyph table; null on failure. A
// region that is not enabled gets an object without glyphs.
Qel_OSD_Handle Qel_OSD_create(const Qel_OSD_Attrs* attrs);
// Looks a character code up in unicode.font (a missing code takes the file's
// first glyph). Returns 0, or -1 when the file cannot be opened, or holds a
// malformed line before the glyph is found.
int OSD_ImportChar(uint16_t code, OSD_Glyph* glyph);

// Draws text (at most 64 characters up to the first 0; null: the region's own
// text) into the luma plane of a picture of the object's size. Returns 0, or
// -1 when the object or the picture is null.
int OSD_Str2Stream(Qel_OSD_Handle h, const uint16_t* text, uint8_t* luma);
// Draws one character with its top-left corner at (x, y); pixels outside the
// lineLength x height picture are left out. A code found neither in the
// table nor as '?' draws nothing. Returns 0.
int OSD_UTF8_Char_YUV420SEMI(const OSD_Glyph* table, int count, int x, int y, int lineLength,
                             int height, uint16_t code, uint8_t* picture);
// Frees the object with its region copy and glyph table; 0 (also for null).
int Qel_OSD_close(Qel_OSD_Handle h);

// The clock text "YYYY/MM/DD hh:mm:ss" of a broken-down time, widened to
// UCS-2 and ended by a 0.
void OSD_FormatClock(const struct tm* t, uint16_t text[OSD_TEXT_MAX]);

// Text colour bytes (BT.601 studio range) set by OSD_SetTextColor; drawing
// does not read them.
extern uint8_t OsdY, OsdU, OsdV;
void OSD_SetTextColor(int r, int g, int b);
// Prints a glyph as rows of '#' and '.' on stdout.
void print_font(const OSD_Glyph* glyph);
