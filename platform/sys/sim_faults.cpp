/*
 * Decides whether a simulated device call should fail, from rules read out of a text file.
 * sim_fault_check works under g_mutex: it first lets reload_locked bring g_rules up to date, then
 * takes the first live rule matching operation, path and request, and uses up one of its counted
 * failures. Outside the simulated board no rule is consulted.
 */
#include "platform/sys/sim_faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/qel_path.h"

namespace {
struct FaultRule {
  std::string op, path;
  bool any_request = true;
  unsigned long request = 0;
  int err = 0;
  long remaining = -1;  // -1: every call
};

std::mutex g_mutex;
std::vector<FaultRule> g_rules;
struct timespec g_mtime = {0, 0};
off_t g_size = -1;
std::string g_loaded_path;

void reload_locked() {
  std::string p = qel_path("/sim/faults");
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    g_rules.clear();
    // No real file has this size, so a file that appears later gets loaded.
    g_size = -1;
    g_loaded_path = p;
    return;
  }
  // With path, size and modification time unchanged, the rules in memory stay in use together with
  // their remaining counts.
  if (p == g_loaded_path && st.st_size == g_size && st.st_mtim.tv_sec == g_mtime.tv_sec &&
      st.st_mtim.tv_nsec == g_mtime.tv_nsec)
    return;
  g_loaded_path = p;
  g_size = st.st_size;
  g_mtime = st.st_mtim;
  g_rules.clear();
  FILE* fp = fopen(p.c_str(), "re");
  if (!fp) return;
  char line[512];
  while (fgets(line, sizeof line, fp)) {
    if (char* h = strchr(line, '#')) *h = 0;
    char* tok[6] = {nullptr};
    int n = 0;
    for (char* t = strtok(line, " \t\r\n"); t && n < 6; t = strtok(nullptr, " \t\r\n")) tok[n++] = t;
    if (n < 3) continue;
    FaultRule r;
    r.op = tok[0];
    r.path = tok[1];
    // i is the index of the errno: 2 normally, 3 for ioctl, whose request comes first. "ioctl
    // /dev/dsp * EIO 2" gives err EIO and remaining 2.
    int i = 2;
    if (r.op == "ioctl") {
      if (n < 4) continue;
      if (strcmp(tok[2], "*") != 0) {
        r.any_request = false;
        r.request = strtoul(tok[2], nullptr, 0);
      }
      i = 3;
    }
    r.err = sim_errno_from_name(tok[i]);
    if (!r.err) continue;
    if (i + 1 < n) r.remaining = strtol(tok[i + 1], nullptr, 10);
    g_rules.push_back(r);
  }
  fclose(fp);
}
}  // namespace

int sim_errno_from_name(const char* name) {
  static const struct {
    const char* n;
    int e;
  } names[] = {{"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
               {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
               {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
               {"ENOTTY", ENOTTY}, {"EPIPE", EPIPE},   {"ETIMEDOUT", ETIMEDOUT}};
  for (auto& x : names)
    if (strcmp(name, x.n) == 0) return x.e;
  int v = atoi(name);
  return v > 0 ? v : 0;
}

int sim_fault_check(const char* op, const char* path, unsigned long request) {
  if (!qel_simulated()) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  reload_locked();
  for (FaultRule& r : g_rules) {
    if (r.op != op || r.path != path) continue;
    if (!r.any_request && r.request != request) continue;
    // A used-up rule is passed over, so a later rule for the same call can still apply.
    if (r.remaining == 0) continue;
    if (r.remaining > 0) r.remaining--;
    return r.err;
  }
  return 0;
}
