/*
 * Keeps a start counter in a small text file whose first line has a fixed width, so the count can
 * be rewritten in place while the boot lines after it stay untouched.
 */
#include "master/poweron.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/err_line.h"
#include "common/qel_path.h"
#include "platform/sys/sys_clock.h"

namespace {

// The count of a first line "poweron=N"; 0 when it holds no number.
int parse_count(FILE* fp) {
  char line[64];
  if (!fgets(line, sizeof line, fp) || strncmp(line, "poweron=", 8) != 0) return 0;
  long long v = strtoll(line + 8, nullptr, 10);
  // Stops one short of INT_MAX because incPoweronNum adds 1 to the result.
  if (v > INT_MAX - 1) return INT_MAX - 1;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int getPoweronNum(void) {
  FILE* fp = fopen(qel_path(POWERON_CONFIG).c_str(), "re");
  if (!fp) return -1;
  int n = parse_count(fp);
  fclose(fp);
  QEL_INFO("restart num = %d\n", n);
  return n;
}

int incPoweronNum(void) {
  std::string path = qel_path(POWERON_CONFIG);
  int count = 0;
  FILE* fp = fopen(path.c_str(), "re");
  if (fp) {
    count = parse_count(fp) + 1;
    fclose(fp);
  }
  // A missing file or a stored negative count leaves count at 0 or below and starts a new file.
  if (count > 0) {
    fp = fopen(path.c_str(), "r+e");
    // Blanks 42 of the 44 columns and so keeps the newline; "poweron=" with a ten-digit count
    // needs only 18.
    if (fp) fprintf(fp, "%42s", "");
  } else {
    count = 1;
    fp = fopen(path.c_str(), "w+e");
    if (fp) fprintf(fp, "%44s\n", "");
  }
  if (!fp) return 0;
  fseek(fp, 0, SEEK_SET);
  fprintf(fp, "poweron=%d", count);
  fseek(fp, 0, SEEK_END);
  fprintf(fp, "%d\t%ld\n", count, static_cast<long>(qel_wall_time()));
  bool ok = fflush(fp) == 0 && !ferror(fp);
  fclose(fp);
  QEL_INFO("after reboot restart num = %d\n", count);
  return ok ? count : 0;
}
