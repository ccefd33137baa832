#include "common/qel_path.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace {
std::mutex g_root_mutex;
bool g_root_loaded = false;

// Never destroyed: threads still running while the program exits (detached
// service threads) may resolve a path after static destructors have begun.
std::string& root_storage() {
  static std::string* root = new std::string;
  return *root;
}

void load_root_locked() {
  std::string& root = root_storage();
  const char* r = std::getenv("QEL_ROOT");
  root = r ? r : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  g_root_loaded = true;
}
}  // namespace

// A copy, taken under the lock: a reload may replace the root at any time.
std::string qel_root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root_loaded) load_root_locked();
  return root_storage();
}

void qel_root_reload() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  load_root_locked();
}

bool qel_simulated() { return !qel_root().empty(); }

std::string qel_path(const char* abs_path) {
  const std::string root = qel_root();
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
