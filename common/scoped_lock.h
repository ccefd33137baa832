// Scoped lock over a pthread mutex (the records shared with C-style code
// keep pthread mutexes): locks on construction, unlocks on every way out.
#pragma once
#include <pthread.h>

class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~ScopedLock() { pthread_mutex_unlock(m_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  pthread_mutex_t* m_;
};
