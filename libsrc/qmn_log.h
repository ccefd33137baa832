// The publishing library's leveled log: every message carries one level bit
// and is printed to standard output only while that bit is set in the
// process-wide mask (level L enables the low L bits).
#pragma once
#include <atomic>

// Process-wide log state: the level last set and its mask.
struct Qmn_Gbl {
  std::atomic<int> level;
  std::atomic<unsigned> mask;
};
extern Qmn_Gbl qmngbl;

// Level bits of the messages (bit k enables log_pre[k + 1]).
enum {
  QMN_LOG_CRIT = 1,
  QMN_LOG_ERROR = 2,
  QMN_LOG_WARNING = 4,
  QMN_LOG_INFO = 8,
  QMN_LOG_DEBUG = 16,
  QMN_LOG_ALL = 32,
};

extern const char* const log_pre[7];

// Stores the level and the mask with its low `level` bits set (0 or less: no
// bit; 32 and above: every bit).
void qmn_set_loglevel(int level);
// The number of consecutive low mask bits that are set (0 to 32).
int qmn_get_loglevel();

void qmn_log(unsigned bit, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define QMN_CRIT(...) qmn_log(QMN_LOG_CRIT, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QMN_ERR(...) qmn_log(QMN_LOG_ERROR, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QMN_WARN(...) qmn_log(QMN_LOG_WARNING, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QMN_INFO(...) qmn_log(QMN_LOG_INFO, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QMN_DEBUG(...) qmn_log(QMN_LOG_DEBUG, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QMN_ALL(...) qmn_log(QMN_LOG_ALL, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
