// The simulated video and audio input, described by <root>/sim/input
// (key=value lines, '#' starts a comment; a missing key keeps its default).
// Every test, tool and device reads it through sim_input_load().
#pragma once
#include <string>

struct SimInput {
  bool present = false;     // the file exists
  int signal = 1;           // 1 a signal is present, 0 none
  std::string family;       // vga | hdmi | sdi; empty: the board's own family
  int width = 0;            // active picture; 0: from the configured standard
  int height = 0;
  int refresh = 0;          // frames (fields for interlaced) per second; 0: default
  int interlaced = 0;
  std::string source = "pattern";  // pattern, or file:PATH
  int free_run = 1;         // while signal=0: 1 blue pictures keep coming, 0 capture waits
  int still_auto = 0;       // QUERYSTD answers "still detecting" this many times first
  int querystd_eagain = 0;  // QUERYSTD fails with EAGAIN this many times first
  int audio_rate = 48000;   // embedded-audio rate the receiver reports (0: none)
  int tone = 440;           // line-input test tone in Hz (left; the right is 1.5x)
  std::string wav;          // a WAV file for the line input instead of the tone
};

// Reads <root>/sim/input; a missing file gives the defaults with present=false.
SimInput sim_input_load();
// Parses the text of a scenario file.
SimInput sim_input_parse(const std::string& text);
// Writes a scenario atomically (temporary file and rename).
int sim_input_store(const SimInput& in);
// A change counter: changes whenever the file's size or time stamp changes.
long long sim_input_stamp();
