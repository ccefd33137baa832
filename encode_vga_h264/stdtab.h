// Standard names of the configuration (key video_std, option -r) and their
// capture-standard numbers. Names spell the interface family (VGA_, YPbPr_,
// HDMI_, HDVI_, SDIA_, SDIV_), the size and the refresh rate.
#pragma once

struct StdTabRow {
  const char* longName;   // "" for the auto and custom rows
  const char* shortName;
  int value;              // VideoStd_Type
};

extern const StdTabRow stdtab[];
extern const int stdtab_count;

// Resolves a standard name: the first row whose long or short name begins
// with the whole given name (case-sensitive); without a match the auto kind
// of the name's family. Stores the value in *value and the short name (a
// constant text) in *shortName; returns the value.
int get_videostd(const char* name, int* value, const char** shortName, int boardType);
