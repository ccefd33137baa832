#include "platform/board/sim_input.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/qel_path.h"

static std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Unknown keys and lines without '=' are skipped, and the last of several equal keys wins. Numbers
// go through atoi, so text that is no number gives 0, not the default.
SimInput sim_input_parse(const std::string& text) {
  SimInput in;
  in.present = true;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) {
    size_t h = line.find('#');
    // The comment is cut before '=' is looked for, so a value cannot hold '#': "wav=/a#b.wav"
    // gives "/a".
    if (h != std::string::npos) line.resize(h);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    int n = atoi(v.c_str());
    if (k == "signal") in.signal = n;
    else if (k == "family") in.family = v;
    else if (k == "width") in.width = n;
    else if (k == "height") in.height = n;
    else if (k == "refresh") in.refresh = n;
    else if (k == "interlaced") in.interlaced = n;
    else if (k == "source") in.source = v.empty() ? "pattern" : v;
    else if (k == "free_run") in.free_run = n;
    else if (k == "still_auto") in.still_auto = n;
    else if (k == "querystd_eagain") in.querystd_eagain = n;
    else if (k == "audio_rate") in.audio_rate = n;
    else if (k == "tone") in.tone = n;
    else if (k == "wav") in.wav = v;
  }
  return in;
}

SimInput sim_input_load() {
  std::ifstream f(qel_path("/sim/input"));
  if (!f) return SimInput{};
  std::stringstream ss;
  ss << f.rdbuf();
  return sim_input_parse(ss.str());
}

int sim_input_store(const SimInput& in) {
  std::string dir = qel_path("/sim");
  if (qel_mkdirs(dir) != 0) return -1;
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  if (!fp) return -1;
  fprintf(fp, "signal=%d\n", in.signal);
  if (!in.family.empty()) fprintf(fp, "family=%s\n", in.family.c_str());
  if (in.width) fprintf(fp, "width=%d\n", in.width);
  if (in.height) fprintf(fp, "height=%d\n", in.height);
  if (in.refresh) fprintf(fp, "refresh=%d\n", in.refresh);
  fprintf(fp, "interlaced=%d\nsource=%s\nfree_run=%d\nstill_auto=%d\nquerystd_eagain=%d\n", in.interlaced,
          in.source.c_str(), in.free_run, in.still_auto, in.querystd_eagain);
  fprintf(fp, "audio_rate=%d\ntone=%d\n", in.audio_rate, in.tone);
  if (!in.wav.empty()) fprintf(fp, "wav=%s\n", in.wav.c_str());
  int r = fclose(fp) == 0 ? atomic_file_replace(dir + "/input", text, len, 0644) : -1;
  free(text);
  return r == 0 ? 0 : -1;
}

// Gives 0 for a missing file. The inode is mixed in because each store renames a new file into
// place. The result has no order: compare it for equality only.
long long sim_input_stamp() {
  struct stat st;
  if (stat(qel_path("/sim/input").c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec + st.st_size * 7 +
         static_cast<long long>(st.st_ino) * 13;
}
