// Sets the simulated board's video input (<ROOT>/sim/input) from the command
// line, for tests and demonstrations:
//   qel-siminput ROOT hdmi 1920x1080p60     a 1080p signal at 60 Hz on HDMI
//   qel-siminput ROOT vga 1024x768@60       a VGA signal
//   qel-siminput ROOT sdi 1920x1080i50      an interlaced SDI signal (50 fields/s)
//   qel-siminput ROOT none                  the signal goes away
//   qel-siminput ROOT show                  prints the scenario in force
// Options (after the mode) set the other scenario keys and are kept by later
// calls: --free-run=0|1 --still-auto=N --querystd-eagain=N
// --source=pattern|file:PATH --audio-rate=N --tone=N --wav=PATH
// ROOT must hold a board (its proc/qelvanta/version or root/version.ini); a
// source or WAV file must be readable, and is named by its absolute path
// (the encoder reads it from a directory of its own).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_root.h"
#include "common/qel_path.h"
#include "platform/board/sim_input.h"
#include "cli_args.h"

namespace {
int usage() {
  fprintf(stderr,
          "usage: qel-siminput ROOT (vga|hdmi|sdi) WIDTHxHEIGHT[p|i][@]RATE [options]\n"
          "       qel-siminput ROOT none [options]\n"
          "       qel-siminput ROOT show\n"
          "options: --free-run=0|1 --still-auto=N --querystd-eagain=N --source=pattern|file:PATH\n"
          "         --audio-rate=N --tone=N --wav=PATH\n");
  return 2;
}

// "1920x1080p60", "1920x1080i50", "1024x768@60", "1280x720" (60 Hz).
bool parse_mode(const char* s, SimInput* in) {
  int w = 0, h = 0, n = 0;
  if (sscanf(s, "%dx%d%n", &w, &h, &n) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
  const char* p = s + n;
  int interlaced = 0;
  if (*p == 'i' || *p == 'p') interlaced = *p++ == 'i';
  if (*p == '@') p++;
  int rate = 60;
  if (*p) {
    char* end = nullptr;
    long r = strtol(p, &end, 10);
    if (end == p || *end || r <= 0 || r > 1000) return false;
    rate = static_cast<int>(r);
  }
  in->width = w;
  in->height = h;
  in->refresh = rate;
  in->interlaced = interlaced;
  return true;
}

bool parse_int(const char* v, int* out) {
  long x;
  if (!cli_number(v, 0, 1000000, &x, 10)) return false;
  *out = static_cast<int>(x);
  return true;
}

// A file the encoder is to read: readable, and named absolutely.
bool readable_file(const std::string& path, std::string* out) {
  FILE* fp = fopen(path.c_str(), "rbe");
  if (!fp) {
    fprintf(stderr, "qel-siminput: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  fclose(fp);
  char abs[PATH_MAX];
  *out = realpath(path.c_str(), abs) ? abs : path;
  return true;
}

bool parse_option(const char* arg, SimInput* in) {
  const char* eq = strchr(arg, '=');
  if (strncmp(arg, "--", 2) != 0 || !eq) return false;
  std::string key(arg + 2, eq), val(eq + 1);
  if (key == "free-run") return parse_int(val.c_str(), &in->free_run);
  if (key == "still-auto") return parse_int(val.c_str(), &in->still_auto);
  if (key == "querystd-eagain") return parse_int(val.c_str(), &in->querystd_eagain);
  if (key == "audio-rate") return parse_int(val.c_str(), &in->audio_rate);
  if (key == "tone") return parse_int(val.c_str(), &in->tone);
  if (key == "source") {
    std::string file;
    if (val == "pattern") in->source = val;
    else if (val.compare(0, 5, "file:") == 0 && val.size() > 5 && readable_file(val.substr(5), &file))
      in->source = "file:" + file;
    else return false;
    return true;
  }
  if (key == "wav") {
    std::string file;
    if (!val.empty() && !readable_file(val, &file)) return false;
    in->wav = val.empty() ? val : file;
    return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  if (!*argv[1] || !board_root_holds_board(argv[1])) {
    fprintf(stderr, "qel-siminput: %s holds no board (no proc/qelvanta/version or root/version.ini)\n", argv[1]);
    return 2;
  }
  setenv("QEL_ROOT", argv[1], 1);
  qel_root_reload();
  SimInput in = sim_input_load();
  std::string what = argv[2];
  int next = 3;
  if (what == "show") {
    FILE* fp = fopen(qel_path("/sim/input").c_str(), "re");
    if (!fp) {
      printf("no scenario: the input carries the configured standard\n");
      return 0;
    }
    char line[512];
    while (fgets(line, sizeof line, fp)) fputs(line, stdout);
    fclose(fp);
    return 0;
  }
  if (what == "none") {
    in.signal = 0;
  } else if (what == "vga" || what == "hdmi" || what == "sdi") {
    if (argc < 4 || !parse_mode(argv[3], &in)) return usage();
    in.signal = 1;
    in.family = what;
    next = 4;
  } else {
    return usage();
  }
  for (int i = next; i < argc; i++) {
    if (!parse_option(argv[i], &in)) {
      fprintf(stderr, "qel-siminput: bad option %s\n", argv[i]);
      return usage();
    }
  }
  if (sim_input_store(in) != 0) {
    perror("qel-siminput: cannot write the scenario");
    return 1;
  }
  return 0;
}
