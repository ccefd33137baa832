#include "common/board_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qel_path.h"

int get_boardtype(void) {
  int major = 0, minor = 0, type = 0;
  FILE* fp = fopen(qel_path("/proc/qelvanta/version").c_str(), "re");
  if (fp) {
    char line[128] = {0};
    if (fgets(line, sizeof line, fp)) sscanf(line, "Version:%d.%d;Boardtype:%d", &major, &minor, &type);
    fclose(fp);
  } else if ((fp = fopen(qel_path("/root/version.ini").c_str(), "re")) != nullptr) {
    char line[128];
    while (fgets(line, sizeof line, fp)) {
      char* eq = strchr(line, '=');
      if (!eq) continue;
      *eq = 0;
      const char* val = eq + 1;
      if (strcmp(line, "Boardtype") == 0) type = atoi(val);
      else if (strcmp(line, "KernelVersion_Major") == 0) major = atoi(val);
      else if (strcmp(line, "KernelVersion_Minor") == 0) minor = atoi(val);
    }
    fclose(fp);
  }
  (void)major;
  (void)minor;
  if (type == 0) {
    printf("boardtype error! ");
    fflush(stdout);
    return 3;
  }
  return type;
}
