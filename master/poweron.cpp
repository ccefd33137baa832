#include "master/poweron.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/atomic_file.h"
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
  std::string text;
  FILE* fp = fopen(path.c_str(), "re");
  if (fp) {
    count = parse_count(fp) + 1;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    fclose(fp);
  }
  // The new file is the old one with its first 42 characters blanked and the
  // new count written over them (a new file: a first line of 44 blanks), and
  // one boot line more. It replaces the old one whole, so a power cut while
  // the count goes up never leaves a first line without its count.
  if (count > 0) {
    if (text.size() < 42) text.resize(42, ' ');
    text.replace(0, 42, 42, ' ');
  } else {
    count = 1;
    text = std::string(44, ' ') + "\n";
  }
  std::string head = "poweron=" + std::to_string(count);
  text.replace(0, head.size(), head);
  char line[48];
  int n = snprintf(line, sizeof line, "%d\t%ld\n", count, static_cast<long>(qel_wall_time()));
  text.append(line, static_cast<size_t>(n));
  int r = atomic_file_replace(path, text.data(), text.size(), 0644);
  if (r == ATOMIC_FILE_NO_TEMP) return 0;
  QEL_INFO("after reboot restart num = %d\n", count);
  return r == 0 ? count : 0;
}
