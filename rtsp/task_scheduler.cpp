#include "rtsp/task_scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/mono_clock.h"

void TaskScheduler::rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc,
                                          void* clientData) {
  unscheduleDelayedTask(task);
  task = scheduleDelayedTask(microseconds, proc, clientData);
}

BasicTaskScheduler* BasicTaskScheduler::createNew(unsigned maxSchedulerGranularity,
                                                  std::function<int64_t()> clock) {
  return new BasicTaskScheduler(maxSchedulerGranularity, std::move(clock));
}

BasicTaskScheduler::BasicTaskScheduler(unsigned maxSchedulerGranularity, std::function<int64_t()> clock)
    : fMaxSchedulerGranularity(maxSchedulerGranularity), fClock(std::move(clock)) {
  fWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BasicTaskScheduler::~BasicTaskScheduler() {
  if (fWakeFd >= 0) ::close(fWakeFd);
}

int64_t BasicTaskScheduler::monotonicNowUs() const { return fClock ? fClock() : qel_mono_us(); }

TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
  if (microseconds < 0) microseconds = 0;
  uint64_t id = fNextTaskId++;
  auto it = fDelayed.emplace(monotonicNowUs() + microseconds, Delayed{id, proc, clientData});
  fTokens.emplace(id, it);
  return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(prevTask));
  prevTask = nullptr;
  auto t = fTokens.find(id);
  if (t == fTokens.end()) return;
  fDelayed.erase(t->second);
  fTokens.erase(t);
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet,
                                               BackgroundHandlerProc* handlerProc, void* clientData) {
  if (socketNum < 0) return;
  if (conditionSet == 0 || handlerProc == nullptr) {
    fHandlers.erase(socketNum);
  } else {
    fHandlers[socketNum] = Handler{conditionSet, handlerProc, clientData};
  }
}

EventTriggerId BasicTaskScheduler::createEventTrigger(TaskFunc* eventHandlerProc) {
  for (int i = 0; i < kMaxTriggers; ++i) {
    if (fTriggerProcs[i] == nullptr) {
      fTriggerProcs[i] = eventHandlerProc;
      fTriggerData[i].store(nullptr);
      return 1u << i;
    }
  }
  return 0;
}

void BasicTaskScheduler::deleteEventTrigger(EventTriggerId eventTriggerId) {
  for (int i = 0; i < kMaxTriggers; ++i) {
    if (eventTriggerId & (1u << i)) {
      fTriggerProcs[i] = nullptr;
      fTriggersPending.fetch_and(~(1u << i));
    }
  }
}

void BasicTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
  for (int i = 0; i < kMaxTriggers; ++i) {
    if (eventTriggerId & (1u << i)) fTriggerData[i].store(clientData, std::memory_order_release);
  }
  fTriggersPending.fetch_or(eventTriggerId, std::memory_order_release);
  uint64_t one = 1;
  if (fWakeFd >= 0) {
    ssize_t n = ::write(fWakeFd, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
  }
}

void BasicTaskScheduler::doEventLoop(EventLoopWatchVariable* watchVariable) {
  for (;;) {
    if (watchVariable != nullptr &&
        __atomic_load_n(const_cast<char*>(watchVariable), __ATOMIC_ACQUIRE) != 0) {
      break;
    }
    SingleStep();
  }
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTime) {
  // How long this pass may wait.
  int64_t waitUs = -1;
  if (!fDelayed.empty()) {
    waitUs = fDelayed.begin()->first - monotonicNowUs();
    if (waitUs < 0) waitUs = 0;
  }
  if (fMaxSchedulerGranularity > 0 && (waitUs < 0 || waitUs > fMaxSchedulerGranularity)) {
    waitUs = fMaxSchedulerGranularity;
  }
  if (maxDelayTime > 0 && (waitUs < 0 || waitUs > maxDelayTime)) waitUs = maxDelayTime;
  if (fTriggersPending.load(std::memory_order_acquire) != 0) waitUs = 0;

  std::vector<pollfd>& fds = fPollFds;  // kept across passes: no allocation per pass
  fds.clear();
  fds.push_back(pollfd{fWakeFd, POLLIN, 0});
  for (const auto& h : fHandlers) {
    short ev = 0;
    if (h.second.conditionSet & SOCKET_READABLE) ev |= POLLIN;
    if (h.second.conditionSet & SOCKET_WRITABLE) ev |= POLLOUT;
    if (h.second.conditionSet & SOCKET_EXCEPTION) ev |= POLLPRI;
    fds.push_back(pollfd{h.first, ev, 0});
  }
  int timeoutMs = waitUs < 0 ? -1 : static_cast<int>((waitUs + 999) / 1000);
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n < 0 && errno != EINTR) return;

  if (n > 0) {
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = ::read(fWakeFd, &count, sizeof count);
      (void)r;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A handler that ran earlier in this pass may have removed or replaced this one.
      auto h = fHandlers.find(fds[i].fd);
      if (h == fHandlers.end()) continue;
      int mask = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) mask |= SOCKET_READABLE;
      if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) mask |= SOCKET_WRITABLE;
      if (fds[i].revents & POLLPRI) mask |= SOCKET_EXCEPTION;
      mask &= h->second.conditionSet;
      if (mask == 0) {
        // Hang-up or error on a socket watched for another condition only.
        mask = h->second.conditionSet;
      }
      h->second.proc(h->second.clientData, mask);
    }
  }
  runTriggers();
  runDueTasks();
}

void BasicTaskScheduler::runTriggers() {
  uint32_t pending = fTriggersPending.exchange(0, std::memory_order_acquire);
  for (int i = 0; i < kMaxTriggers && pending != 0; ++i) {
    if ((pending & (1u << i)) == 0) continue;
    pending &= ~(1u << i);
    TaskFunc* proc = fTriggerProcs[i];
    if (proc != nullptr) proc(fTriggerData[i].load(std::memory_order_acquire));
  }
}

void BasicTaskScheduler::runDueTasks() {
  // Only tasks due now and scheduled before this point run in this pass, so a
  // task that schedules itself with no delay cannot hold the loop.
  int64_t now = monotonicNowUs();
  uint64_t firstNew = fNextTaskId;
  while (!fDelayed.empty()) {
    auto it = fDelayed.begin();
    if (it->first > now || it->second.id >= firstNew) break;
    Delayed task = it->second;
    fTokens.erase(task.id);
    fDelayed.erase(it);
    task.proc(task.clientData);
  }
}
