// The single-threaded event loop every RTSP object runs on: delayed tasks with
// tokens, socket handlers, event triggers that other threads may fire, and
// doEventLoop that runs until a watch variable's first byte becomes non-zero.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <unordered_map>
#include <vector>

typedef void TaskFunc(void* clientData);
typedef void* TaskToken;
typedef uint32_t EventTriggerId;
typedef char volatile EventLoopWatchVariable;
typedef void BackgroundHandlerProc(void* clientData, int mask);

constexpr int SOCKET_READABLE = 1 << 1;
constexpr int SOCKET_WRITABLE = 1 << 2;
constexpr int SOCKET_EXCEPTION = 1 << 3;

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;

  // Runs proc(clientData) once, `microseconds` from now; the token cancels it.
  virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
  // Cancels the task (a null or stale token is ignored) and clears the token.
  virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;
  virtual void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc,
                                     void* clientData);

  // conditionSet 0 removes the socket's handler.
  virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                     void* clientData) = 0;
  void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }
  void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc, void* clientData) {
    setBackgroundHandling(socketNum, SOCKET_READABLE, handlerProc, clientData);
  }
  void turnOffBackgroundReadHandling(int socketNum) { disableBackgroundHandling(socketNum); }

  // Up to 32 triggers. createEventTrigger and deleteEventTrigger belong to the
  // loop's thread; triggerEvent may be called from any thread: the handler
  // then runs on the loop's thread with the latest clientData.
  virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
  virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
  virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

  // Runs passes until *watchVariable's first byte is non-zero (for ever when null).
  virtual void doEventLoop(EventLoopWatchVariable* watchVariable = nullptr) = 0;

  // The clock the scheduler times its tasks with (monotonic, microseconds).
  virtual int64_t monotonicNowUs() const = 0;

 protected:
  TaskScheduler() = default;
};

class BasicTaskScheduler : public TaskScheduler {
 public:
  // maxSchedulerGranularity: the longest wait of one pass in microseconds
  // (0: wait only for events), so a watch variable is seen within one pass.
  // clock: replaces the monotonic clock (tests); null uses the real one.
  static BasicTaskScheduler* createNew(unsigned maxSchedulerGranularity = 10000,
                                       std::function<int64_t()> clock = nullptr);
  ~BasicTaskScheduler() override;

  TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
  void unscheduleDelayedTask(TaskToken& prevTask) override;
  void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                             void* clientData) override;
  EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) override;
  void deleteEventTrigger(EventTriggerId eventTriggerId) override;
  void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;
  void doEventLoop(EventLoopWatchVariable* watchVariable = nullptr) override;
  int64_t monotonicNowUs() const override;

  // One pass: waits for sockets at most until the next task (and at most the
  // granularity), then runs ready handlers, fired triggers and due tasks.
  void SingleStep(unsigned maxDelayTime = 0);

 protected:
  BasicTaskScheduler(unsigned maxSchedulerGranularity, std::function<int64_t()> clock);

 private:
  struct Delayed {
    uint64_t id;
    TaskFunc* proc;
    void* clientData;
  };
  struct Handler {
    int conditionSet;
    BackgroundHandlerProc* proc;
    void* clientData;
  };
  static constexpr int kMaxTriggers = 32;

  void runDueTasks();
  void runTriggers();
  // Waits up to timeoutMs (-1: no limit) and runs the handlers of the ready
  // sockets: through the epoll set, or with poll when there is none.
  void waitAndHandle(int timeoutMs);
  void pollAndHandle(int timeoutMs);
  void runHandler(int fd, bool in, bool out, bool pri, bool hupOrErr);
  static uint32_t epollEvents(int conditionSet);

  unsigned fMaxSchedulerGranularity;
  std::function<int64_t()> fClock;
  using DelayedMap = std::multimap<int64_t, Delayed>;
  using TokenMap = std::unordered_map<uint64_t, DelayedMap::iterator>;
  // Removes a task (it has run or was cancelled), keeping its nodes for the
  // next ones: a source that waits for every frame then schedules without
  // allocating.
  void releaseTask(TokenMap::iterator token);
  DelayedMap fDelayed;
  TokenMap fTokens;
  std::vector<DelayedMap::node_type> fFreeDelayed;
  std::vector<TokenMap::node_type> fFreeTokens;
  static constexpr size_t kFreeNodes = 16;
  uint64_t fNextTaskId = 1;
  std::map<int, Handler> fHandlers;
  std::vector<struct pollfd> fPollFds;
  // The sockets being watched, kept in the system's epoll set as they change,
  // so that a pass costs one call however many connections there are.
  int fEpollFd = -1;
  std::vector<struct epoll_event> fEvents;
  int fWakeFd = -1;  // eventfd written by triggerEvent
  TaskFunc* fTriggerProcs[kMaxTriggers] = {};
  std::atomic<void*> fTriggerData[kMaxTriggers] = {};
  std::atomic<uint32_t> fTriggersPending{0};
};
