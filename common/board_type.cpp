/*
 * Fills a board_version from two text files and reduces it to a usable board code.
 * read_board_version takes the type and kernel numbers from the proc file or else the ini file,
 * then makes a separate ini pass for the appbase numbers. get_boardtype runs all of this on each
 * call, as nothing is cached.
 */
#include "common/board_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qel_path.h"

namespace {
// A decimal value within [lo, hi], else 0.
long ranged(const char* s, long lo, long hi) {
  // end stays at s when there are no digits, so empty text gives 0; trailing text is ignored, so
  // "12x" gives 12.
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s || v < lo || v > hi) return 0;
  return v;
}

// Calls f(key, value) for every "key=value" line of /root/version.ini; a
// line is read whole however long it is.
template <class F>
bool each_ini_line(F f) {
  FILE* fp = fopen(qel_path("/root/version.ini").c_str(), "re");
  if (!fp) return false;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, fp) > 0) {
    line[strcspn(line, "\r\n")] = 0;
    // The split is at the first '=', so a value may hold more of them; spaces around the key are
    // kept and would defeat the callers' strcmp.
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = 0;
    f(line, eq + 1);
  }
  free(line);
  fclose(fp);
  return true;
}
}  // namespace

void read_board_version(board_version* v) {
  memset(v, 0, sizeof *v);
  FILE* fp = fopen(qel_path("/proc/qelvanta/version").c_str(), "re");
  if (fp) {
    char line[128] = {0};
    int major = 0, minor = 0, type = 0;
    // sscanf stops at the first mismatch and the zeros set above stand for the rest. Once this
    // file opens, the ini file's board and kernel keys are not consulted.
    if (fgets(line, sizeof line, fp)) sscanf(line, "Version:%d.%d;Boardtype:%d", &major, &minor, &type);
    fclose(fp);
    v->boardtype = type;
    v->kernel_major = static_cast<short>(major >= -32768 && major <= 32767 ? major : 0);
    v->kernel_minor = static_cast<short>(minor >= -32768 && minor <= 32767 ? minor : 0);
  } else {
    each_ini_line([v](const char* key, const char* val) {
      if (strcmp(key, "Boardtype") == 0) v->boardtype = static_cast<int>(ranged(val, -2147483647L, 2147483647L));
      else if (strcmp(key, "KernelVersion_Major") == 0) v->kernel_major = static_cast<short>(ranged(val, -32768, 32767));
      else if (strcmp(key, "KernelVersion_Minor") == 0) v->kernel_minor = static_cast<short>(ranged(val, -32768, 32767));
    });
  }
  each_ini_line([v](const char* key, const char* val) {
    if (strcmp(key, "AppBaseVersion_Major") == 0) v->appbase_major = static_cast<unsigned char>(ranged(val, 0, 255));
    else if (strcmp(key, "AppBaseVersion_Minor") == 0) v->appbase_minor = static_cast<unsigned char>(ranged(val, 0, 255));
  });
}

int get_boardtype(void) {
  board_version v;
  read_board_version(&v);
  if (v.boardtype == 0) {
    printf("boardtype error! ");
    // The message has no newline, so a line-buffered stdout would hold it back without the flush.
    fflush(stdout);
    return 3;
  }
  return v.boardtype;
}
