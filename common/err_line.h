// The error-line format shared by the encoder and the supervisor:
// "[E]<uptime> <unit>:<line>:<function>: <text>:<strerror(errno)>\n" on stderr.
#pragma once

void qel_err_line(const char* unit, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define QEL_ERR(...) qel_err_line(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// Progress-line prefix "%s:%d:%s: " (unit, line, function) on stdout.
#define QEL_INFO(fmt, ...) \
  printf("%s:%d:%s: " fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)
