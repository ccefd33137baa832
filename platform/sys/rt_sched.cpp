/*
 * Applies a nice value and creates threads with the given attributes, going on with default
 * scheduling when the system refuses or qel_rt_wanted says no.
 */
#include "platform/sys/rt_sched.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
std::atomic<bool> g_warned{false};
}

bool qel_rt_wanted(void) {
  const char* s = getenv("QEL_SCHED");
  return !(s && strcmp(s, "default") == 0);
}

void qel_set_nice(int value) {
  if (!qel_rt_wanted()) return;
  // nice can return -1 as a valid new value, so only errno, cleared beforehand, tells a failure.
  errno = 0;
  if (nice(value) == -1 && errno != 0)
    fprintf(stderr, "<w>cannot set nice %d (%s), going on with the default\n", value, strerror(errno));
}

int qel_thread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (attr && qel_rt_wanted()) {
    int r = pthread_create(t, attr, fn, arg);
    if (r != EPERM && r != EINVAL) return r;
    if (!g_warned.exchange(true))
      fprintf(stderr, "<w>real-time scheduling refused (%s), threads run at the default policy\n",
              strerror(r));
  }
  return pthread_create(t, nullptr, fn, arg);
}
