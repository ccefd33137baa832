// The environment every RTSP object belongs to: its task scheduler, the result
// message of the last failed call, and text output (standard error).
#pragma once
#include <string>

#include "rtsp/medium.h"
#include "rtsp/task_scheduler.h"

class UsageEnvironment {
 public:
  // Deletes the environment when no object made on it is left; True when it did.
  virtual Boolean reclaim();

  TaskScheduler& taskScheduler() const { return fScheduler; }

  typedef char const* MsgString;
  virtual MsgString getResultMsg() const { return fResultMsg.c_str(); }
  virtual void setResultMsg(MsgString msg) { fResultMsg = msg ? msg : ""; }
  virtual void setResultMsg(MsgString msg1, MsgString msg2);
  virtual void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3);
  // msg followed by the text of err (errno when 0).
  virtual void setResultErrMsg(MsgString msg, int err = 0);
  virtual void appendToResultMsg(MsgString msg) { fResultMsg += msg ? msg : ""; }
  virtual void reportBackgroundError();
  virtual int getErrno() const;

  virtual UsageEnvironment& operator<<(char const* str) = 0;
  virtual UsageEnvironment& operator<<(int i) = 0;
  virtual UsageEnvironment& operator<<(unsigned u) = 0;
  virtual UsageEnvironment& operator<<(double d) = 0;
  virtual UsageEnvironment& operator<<(void* p) = 0;

  // Count of live objects made on this environment (kept by Medium).
  void noteMediumCreated() { ++fLiveMedia; }
  void noteMediumDeleted() { --fLiveMedia; }
  int liveMediaCount() const { return fLiveMedia; }

 protected:
  explicit UsageEnvironment(TaskScheduler& scheduler) : fScheduler(scheduler) {}
  virtual ~UsageEnvironment() = default;

 private:
  TaskScheduler& fScheduler;
  std::string fResultMsg;
  int fLiveMedia = 0;
};

class BasicUsageEnvironment : public UsageEnvironment {
 public:
  static BasicUsageEnvironment* createNew(TaskScheduler& taskScheduler);

  UsageEnvironment& operator<<(char const* str) override;
  UsageEnvironment& operator<<(int i) override;
  UsageEnvironment& operator<<(unsigned u) override;
  UsageEnvironment& operator<<(double d) override;
  UsageEnvironment& operator<<(void* p) override;

 protected:
  explicit BasicUsageEnvironment(TaskScheduler& taskScheduler) : UsageEnvironment(taskScheduler) {}
};
