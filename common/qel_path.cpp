/*
 * Puts a root prefix, read from the environment on first use and then cached, before absolute
 * paths, and creates directory chains.
 */
#include "common/qel_path.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace {
std::mutex g_root_mutex;
std::string g_root;
bool g_root_loaded = false;

void load_root_locked() {
  const char* r = std::getenv("QEL_ROOT");
  g_root = r ? r : "";
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
  // The loop above stops at one character, so "///" arrives here as "/"; left in place it would
  // turn "/mnt" into "//mnt".
  if (g_root == "/") g_root.clear();
  g_root_loaded = true;
}
}  // namespace

const std::string& qel_root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root_loaded) load_root_locked();
  return g_root;
}

void qel_root_reload() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  load_root_locked();
}

bool qel_simulated() { return !qel_root().empty(); }

std::string qel_path(const char* abs_path) {
  const std::string& root = qel_root();
  if (!abs_path) return root;
  if (abs_path[0] != '/') return abs_path;  // relative paths stay relative
  return root + abs_path;
}

int qel_mkdirs(const std::string& dir) {
  if (dir.empty()) return 0;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then the whole path once no
    // slash is left.
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}
