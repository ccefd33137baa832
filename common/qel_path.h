// Path resolution for the board's absolute paths. Every absolute path of the
// board goes through qel_path(), which prefixes the root named by the
// environment variable QEL_ROOT (unset or empty: the real "/").
#pragma once
#include <string>

// The root prefix without a trailing slash ("" for the real root).
std::string qel_root();
// "/mnt/apps/configFile/osd.config" -> "<root>/mnt/apps/configFile/osd.config".
std::string qel_path(const char* abs_path);
inline std::string qel_path(const std::string& p) { return qel_path(p.c_str()); }
// Re-reads QEL_ROOT (tests change it between cases).
void qel_root_reload();
// True when running under a simulated root (QEL_ROOT set and not "/").
bool qel_simulated();
// mkdir -p of an already-resolved path; 0 on success.
int qel_mkdirs(const std::string& resolved_dir);
