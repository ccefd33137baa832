// Line helpers of the key=value configuration files, shared by the encoder
// and the supervisor.
#pragma once
#include <cstdio>

// Reads lines (at most size-1 characters each) until one does not begin with
// '[' or '#'; returns buf, or nullptr at the end of the file.
char* fgets_skip_comment(char* buf, int size, FILE* fp);
// Number of leading characters that are not a digit, an ASCII letter or '_'.
int skip_blank(const char* s);
// Lowercases at most n characters in place, stopping at the end of the text.
char* strntolower(char* s, int n);
// Lowercases the whole text in place.
char* strtolower(char* s);
// Removes the line end of a line read by fgets: a final LF and a CR before it.
void strip_line_end(char* s);
// True for the characters that make up a key: digit, ASCII letter, '_'.
bool is_key_char(char c);

// One key=value line split in place: leading separators skipped, the key (the
// run of key characters, lowercased in place) and the value (what follows the
// run of separators after the key). False for a line without key characters.
struct ConfigKV {
  char* key;
  int keylen;
  char* value;
};
bool config_split(char* line, ConfigKV* kv);
// A value matches a word when it equals the word or is a beginning of it (an
// empty value matches every word).
bool config_word_match(const char* value, const char* word);
// The leading decimal number of s like the standard conversion (anything
// else reads as 0); *ok is false when it does not fit 64 bits.
long long config_number(const char* s, bool* ok);
// Reads the header line, the first line that is not a comment (line end
// removed, left in buf), and checks that it begins with header. 0 when it
// does; CONFIG_NO_LINE when the file holds no such line; CONFIG_BAD_HEADER
// when it is another line.
enum { CONFIG_NO_LINE = -1, CONFIG_BAD_HEADER = -2 };
int config_read_header(char* buf, int size, FILE* fp, const char* header);
// The fault line for a header result other than 0 of config_read_header.
const char* config_header_fault(int head);
// Hands each further line of the file that is not a comment, its line end
// removed, to apply(line); buf (size bytes) holds the line meanwhile.
template <typename Apply>
void config_each_line(char* buf, int size, FILE* fp, Apply&& apply) {
  while (fgets_skip_comment(buf, size, fp)) {
    strip_line_end(buf);
    apply(buf);
  }
}
