#include "platform/sys/system_action.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "common/mono_clock.h"
#include "common/qel_path.h"

namespace {
std::mutex g_log_mutex;

int remove_entry(const char* p, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0;  // keep <root>/mnt itself
  return remove(p);
}

void empty_dir(const std::string& dir) {
  // FTW_DEPTH hands over a directory's contents before the directory itself, so remove() finds it
  // empty; FTW_PHYS keeps the walk from following symlinks out of the tree.
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace

int qel_system(const char* cmd) {
  if (!cmd) return -1;
  if (!qel_simulated()) return system(cmd);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string dir = qel_path("/sim");
    qel_mkdirs(dir);
    int fd = open((dir + "/actions.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[1200];
      int n = snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(qel_mono_ms()), cmd);
      if (n > 0) {
        ssize_t w = write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        (void)w;
      }
      close(fd);
    }
  }
  if (strncmp(cmd, "rm /mnt/*", 9) == 0) empty_dir(qel_path("/mnt"));
  const char* reboot = getenv("QEL_SIM_REBOOT");
  if (strstr(cmd, "reboot") && reboot && strcmp(reboot, "exit") == 0) {
    // As abrupt as the board's reboot: no clean-up of this process runs.
    fflush(nullptr);
    _exit(QEL_SIM_REBOOT_STATUS);
  }
  return 0;
}
