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
