/*
 * Builds result messages piece by piece and prints values to standard error. The longer
 * setResultMsg forms replace the text with their first part, then append the rest. Each operator<<
 * returns the environment, so output can be chained.
 */
#include "rtsp/usage_environment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

Boolean UsageEnvironment::reclaim() {
  // After True the object is gone and must not be touched; it has to have come from new.
  if (fLiveMedia != 0) return False;
  delete this;
  return True;
}

void UsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2) {
  setResultMsg(msg1);
  appendToResultMsg(msg2);
}

void UsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) {
  setResultMsg(msg1, msg2);
  appendToResultMsg(msg3);
}

void UsageEnvironment::setResultErrMsg(MsgString msg, int err) {
  // errno is read before setResultMsg, whose string work could change it.
  if (err == 0) err = errno;
  setResultMsg(msg);
  char buf[128];
  // The returned pointer is used because GNU strerror_r may leave buf untouched.
  appendToResultMsg(strerror_r(err, buf, sizeof buf));
}

void UsageEnvironment::reportBackgroundError() { *this << getResultMsg(); }

int UsageEnvironment::getErrno() const { return errno; }

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& taskScheduler) {
  return new BasicUsageEnvironment(taskScheduler);
}

UsageEnvironment& BasicUsageEnvironment::operator<<(char const* str) {
  fputs(str ? str : "(NULL)", stderr);
  return *this;
}
UsageEnvironment& BasicUsageEnvironment::operator<<(int i) {
  fprintf(stderr, "%d", i);
  return *this;
}
UsageEnvironment& BasicUsageEnvironment::operator<<(unsigned u) {
  fprintf(stderr, "%u", u);
  return *this;
}
UsageEnvironment& BasicUsageEnvironment::operator<<(double d) {
  fprintf(stderr, "%f", d);
  return *this;
}
UsageEnvironment& BasicUsageEnvironment::operator<<(void* p) {
  fprintf(stderr, "%p", p);
  return *this;
}
