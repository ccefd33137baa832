/*
 * Loads overlay regions and their bitmap glyphs, then burns text into a luma plane.
 * Qel_OSD_LoadAttrs turns osd.config into region copies held by the slots; Qel_OSD_create copies a
 * slot's region and imports one glyph per character from unicode.font; OSD_Str2Stream then draws
 * from that table without touching the font file. The caller must fill in a slot's picture size
 * between loading and creating, because the drawing bounds come from there. The clock differs from
 * user text: its region text is a set of glyphs to load, while the string to show is passed at
 * draw time.
 */
#include "encode_vga_h264/osd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/err_line.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"

uint8_t OsdY, OsdU, OsdV;

namespace {

const char kOsdConfig[] = "/mnt/apps/configFile/osd.config";
const char kUnicodeFont[] = "/mnt/apps/configFile/unicode.font";

// This one threshold sets glyph size in the parser, the drawing and the cursor advance, so they
// stay in step.
bool is_short(uint16_t code) { return code <= 0xFF; }
// Sixteen rows of one or two bytes: 0x41 takes 16 bytes, 0x4E2D takes 32.
int glyph_bytes(uint16_t code) { return is_short(code) ? 16 : 32; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of characters before the first 0, never more than 64.
int text_count(const uint16_t* text) {
  int n = 0;
  while (n < OSD_TEXT_MAX && text[n] != 0) n++;
  return n;
}

// One line of unicode.font:
//   "value=<hex code>\t" "data={" <16 or 32 bytes as two hex digits, single
//   blanks between> "}\n"
// The line end may be missing only on the file's last line.
enum class FontLine { Ok, End, Malformed };

// Parses strictly from left to right and writes *out only on Ok, so a rejected line leaves the
// caller's glyph as it was.
FontLine read_font_line(FILE* fp, OSD_Glyph* out) {
  char line[160];  // a long glyph line is at most 6 + 6 + 1 + 103 bytes
  if (!fgets(line, sizeof line, fp)) return FontLine::End;
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') {
    line[--len] = '\0';
  } else if (!feof(fp)) {
    return FontLine::Malformed;  // longer than any valid line
  }
  const char* p = line;
  if (strncmp(p, "value=", 6) != 0) return FontLine::Malformed;
  p += 6;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t value = 0;
  int digits = 0;
  for (int d; (d = hex_digit(*p)) >= 0; p++, digits++) {
    // Testing the limit after each digit keeps value from overflowing: it is at most 0xFFFF before
    // the next multiplication.
    value = value * 16 + static_cast<uint32_t>(d);
    if (value > 0xFFFF) return FontLine::Malformed;
  }
  if (digits == 0 || *p++ != '\t') return FontLine::Malformed;
  if (strncmp(p, "data={", 6) != 0) return FontLine::Malformed;
  p += 6;
  uint16_t code = static_cast<uint16_t>(value);
  int n = glyph_bytes(code);
  OSD_Glyph g{};
  g.code = code;
  for (int i = 0; i < n; i++) {
    if (i > 0 && *p++ != ' ') return FontLine::Malformed;
    int hi = hex_digit(p[0]);
    // The second digit is looked at only if the first was valid, so parsing never steps past the
    // terminator of a short line.
    int lo = hi < 0 ? -1 : hex_digit(p[1]);
    if (lo < 0) return FontLine::Malformed;
    g.bits[i] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
  }
  // Nothing may follow the brace; even a carriage return makes the line malformed.
  if (strcmp(p, "}") != 0) return FontLine::Malformed;
  *out = g;
  return FontLine::Ok;
}

const OSD_Glyph* find_glyph(const OSD_Glyph* table, int count, uint16_t code) {
  for (int i = 0; i < count; i++)
    if (table[i].code == code) return &table[i];
  return nullptr;
}

}  // namespace

// Slots 0 and 1 are emptied before anything can fail, so after -1 their regions are null and
// Qel_OSD_create returns null for them.
int Qel_OSD_LoadAttrs(Qel_OSD_Attrs attrs[OSD_SLOT_COUNT], int width) {
  for (int i = 0; i < OSD_REGION_COUNT; i++) {
    delete attrs[i].region;
    attrs[i].region = nullptr;
  }

  UniqueFd fd(open(qel_path(kOsdConfig).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    QEL_ERR("<w>Qel_OSD_create() open osd.config failed, OSD hide");
    return -1;
  }
  uint8_t image[OSD_CONFIG_SIZE];
  size_t got = 0;
  // read may deliver less than asked, so it is repeated until the buffer is full, the file ends or
  // an error occurs; the decoder receives the count actually read.
  while (got < sizeof image) {
    ssize_t r = read(fd.get(), image + got, sizeof image - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  OSD_Config cfg;
  if (osd_config_decode(image, got, &cfg) != 0) {
    QEL_ERR("Qel_OSD_create() read params from osd.config error");
    return -1;
  }

  OSD_Region& text = cfg.region[OSD_REGION_TEXT];
  text.x = OSD_TEXT_X;
  text.y = OSD_TEXT_Y;
  // At width 1920 the clock starts at 1920 - 157 = 1763 and its 152 pixels end at 1915.
  OSD_Region& clock = cfg.region[OSD_REGION_CLOCK];
  // A picture narrower than the clock gets it at the left edge, clipped.
  clock.x = width > OSD_CLOCK_RIGHT ? width - OSD_CLOCK_RIGHT : 0;
  clock.y = OSD_CLOCK_Y;
  memset(clock.text, 0, sizeof clock.text);
  int n = 0;
  for (; OSD_CLOCK_CHARSET[n]; n++) clock.text[n] = static_cast<uint8_t>(OSD_CLOCK_CHARSET[n]);
  // Must equal the number of characters before the first 0, here 14, or Qel_OSD_create rejects the
  // region.
  clock.text_len = n;

  // Starts as all nulls so that the cleanup below can delete the whole array after a partial
  // failure. The slots receive the copies only once both exist.
  OSD_Region* copies[OSD_REGION_COUNT] = {};
  for (int i = 0; i < OSD_REGION_COUNT; i++) {
    copies[i] = new (std::nothrow) OSD_Region(cfg.region[i]);
    if (!copies[i]) {
      for (OSD_Region* c : copies) delete c;
      QEL_ERR("Qel_OSD_Attrs alloc mem for osdParmas failed");
      return -1;
    }
  }
  for (int i = 0; i < OSD_REGION_COUNT; i++) attrs[i].region = copies[i];
  return OSD_REGION_COUNT;
}

void Qel_OSD_FreeAttrs(Qel_OSD_Attrs attrs[OSD_SLOT_COUNT]) {
  for (int i = 0; i < OSD_SLOT_COUNT; i++) {
    delete attrs[i].region;
    attrs[i] = Qel_OSD_Attrs{};
  }
}

// Scans the font from its start on each call; *glyph is written only on success.
int OSD_ImportChar(uint16_t code, OSD_Glyph* glyph) {
  FILE* fp = fopen(qel_path(kUnicodeFont).c_str(), "re");
  if (!fp) {
    QEL_ERR("open utf8.font failed");
    return -1;
  }
  // Every line up to the wanted one must be well formed: a broken line would
  // leave the rest of the file unreadable, so the import stops there.
  OSD_Glyph g;
  FontLine r;
  while ((r = read_font_line(fp, &g)) == FontLine::Ok && g.code != code) {
  }
  if (r == FontLine::End) {
    printf("<w>OSD_ImportChar() can not find unicode=0x%02x\n", code);
    // Rewinding also clears the end-of-file state, so the first line can be read as the
    // substitute. An empty file gives End again and the call fails.
    rewind(fp);
    r = read_font_line(fp, &g);
  }
  fclose(fp);
  if (r != FontLine::Ok) return -1;
  *glyph = g;
  return 0;
}

Qel_OSD_Handle Qel_OSD_create(const Qel_OSD_Attrs* attrs) {
  if (!attrs || !attrs->region) return nullptr;
  // Zero-initialised so that Qel_OSD_close can release a half-built object on any of the failure
  // paths below.
  Qel_OSD_Handle h = new (std::nothrow) Qel_OSD_Object{};
  if (!h) {
    QEL_ERR("Qel_OSD_create alloc mem for Qel_OSD_Object failed");
    return nullptr;
  }
  h->width = attrs->width;
  h->height = attrs->height;
  h->format = attrs->format;
  h->region = new (std::nothrow) OSD_Region(*attrs->region);
  if (!h->region) {
    QEL_ERR("Qel_OSD_create alloc mem for Qel_OSD_Object failed");
    Qel_OSD_close(h);
    return nullptr;
  }
  // A disabled region keeps a null table of size 0; OSD_Str2Stream returns before it would use it.
  if (!h->region->enable) return h;

  int n = text_count(h->region->text);
  if (n == 0) {
    QEL_ERR("<w>font_table_size = %d", n);
    Qel_OSD_close(h);
    return nullptr;
  }
  // A 0 inside the stored text ends the count early: text_len 6 with a 0 at index 4 gives n = 4
  // and is refused.
  if (n != h->region->text_len) {
    QEL_ERR("<w>font_table_size = %d, text_len = %d", n, h->region->text_len);
    Qel_OSD_close(h);
    return nullptr;
  }
  h->font_table = new (std::nothrow) OSD_Glyph[n]();
  if (!h->font_table) {
    QEL_ERR("Qel_OSD_create() alloc mem for font table failed");
    Qel_OSD_close(h);
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    if (OSD_ImportChar(h->region->text[i], &h->font_table[i]) != 0) {
      QEL_ERR("import char failed, index=%d", i);
      Qel_OSD_close(h);
      return nullptr;
    }
  }
  h->font_table_size = n;
  printf("import font table success\n");
  return h;
}

int OSD_UTF8_Char_YUV420SEMI(const OSD_Glyph* table, int count, int x, int y, int lineLength,
                             int height, uint16_t code, uint8_t* picture) {
  const OSD_Glyph* g = find_glyph(table, count, code);
  if (!g) g = find_glyph(table, count, '?');
  if (!g || !picture) return 0;  // nothing to draw it with

  // Width follows the glyph found, not the requested code, since a narrow '?' may stand in for a
  // wide character.
  const bool narrow = is_short(g->code);
  const int cols = narrow ? 8 : 16;
  const int bytesPerRow = narrow ? 1 : 2;
  const int lightMax = narrow ? 109 : 119;  // at or below: draw white
  const int darkMin = 141;                  // at or above: draw black
  if (x >= lineLength || y >= height || x <= -cols || y <= -16) return 0;  // wholly outside
  uint8_t last = 0;  // mid-grey pixels repeat the last value written
  for (int row = 0; row < 16; row++) {
    const int py = y + row;
    if (py < 0 || py >= height) continue;
    uint8_t* line = picture + static_cast<size_t>(py) * static_cast<size_t>(lineLength);
    for (int col = 0; col < cols; col++) {
      const int px = x + col;
      // In a wide glyph, row 3, column 10 reads bits[3 * 2 + 1] = bits[7] with mask 0x80 >> 2 =
      // 0x20.
      const uint8_t byte = g->bits[row * bytesPerRow + col / 8];
      if (!(byte & (0x80 >> (col % 8)))) continue;
      if (px < 0 || px >= lineLength) continue;
      uint8_t& p = line[px];
      // The gap between the two limits avoids flicker between black and white on mid-grey. For a
      // narrow glyph, underlying values 100, 130, 150 become 255, 255, 0.
      if (p <= lightMax)
        last = 255;
      else if (p >= darkMin)
        last = 0;
      p = last;
    }
  }
  return 0;
}

int OSD_Str2Stream(Qel_OSD_Handle h, const uint16_t* text, uint8_t* luma) {
  if (!h || !luma || !h->region) {
    printf("OSD_Str2Stream() params invalid\n");
    return -1;
  }
  if (!h->region->enable) return 0;
  if (!text) text = h->region->text;
  int x = h->region->x;
  const int y = h->region->y;
  const int n = text_count(text);
  for (int i = 0; i < n; i++) {
    int ret = OSD_UTF8_Char_YUV420SEMI(h->font_table, h->font_table_size, x, y, h->width,
                                       h->height, text[i], luma);
    if (ret == -1) printf("<w>Osd_Str2YUV420 ret %d\n", ret);
    // Advances by the requested code's width, so '?' drawn for a wide character still takes up 16
    // pixels.
    x += is_short(text[i]) ? 8 : 16;
  }
  return 0;
}

int Qel_OSD_close(Qel_OSD_Handle h) {
  if (!h) return 0;
  delete h->region;
  delete[] h->font_table;
  delete h;
  return 0;
}

void OSD_FormatClock(const struct tm* t, uint16_t text[OSD_TEXT_MAX]) {
  char buf[96];
  snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1,
           t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  int i = 0;
  // Stops one short of the array so that at least one 0 always ends the text; the next loop clears
  // the remainder, leaving no characters of an earlier time.
  for (; buf[i] && i < OSD_TEXT_MAX - 1; i++) text[i] = static_cast<unsigned char>(buf[i]);
  for (; i < OSD_TEXT_MAX; i++) text[i] = 0;
}

void OSD_SetTextColor(int r, int g, int b) {
  // Adding 0.5 before the truncating cast rounds to nearest. White (255, 255, 255) gives Y 235, U
  // 128, V 128.
  auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  OsdY = clamp(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256);
  OsdU = clamp(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256);
  OsdV = clamp(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
}

void print_font(const OSD_Glyph* glyph) {
  if (!glyph) return;
  const bool narrow = is_short(glyph->code);
  printf("code=0x%04x\n", glyph->code);
  for (int row = 0; row < 16; row++) {
    for (int col = 0; col < (narrow ? 8 : 16); col++) {
      // Uses the same row and bit layout as the drawing code, so both must change together.
      uint8_t byte = glyph->bits[row * (narrow ? 1 : 2) + col / 8];
      putchar(byte & (0x80 >> (col % 8)) ? '#' : '.');
    }
    putchar('\n');
  }
}
