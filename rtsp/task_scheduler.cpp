/*
 * Runs an event loop: each pass waits for sockets, calls their handlers, then the raised triggers,
 * then the delayed tasks that are due. fHandlers is the record of watched sockets; the epoll set
 * mirrors it, and once that set is given up, poll lists are built from the same map. The maps have
 * no lock, so they belong to the loop's thread, while triggerEvent hands over work through atomics
 * and an eventfd that ends the wait.
 */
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
  // A token whose task has already run is accepted here, because unscheduling ignores ids it does
  // not find.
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
  fEpollFd = epoll_create1(EPOLL_CLOEXEC);
  if (fEpollFd >= 0 && fWakeFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fWakeFd;
    // Without the wake descriptor in the set a trigger could not end a wait, so the set is dropped
    // and fEpollFd at -1 sends later passes to poll.
    if (epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fWakeFd, &ev) != 0) {
      ::close(fEpollFd);
      fEpollFd = -1;
    }
  }
}

BasicTaskScheduler::~BasicTaskScheduler() {
  if (fEpollFd >= 0) ::close(fEpollFd);
  if (fWakeFd >= 0) ::close(fWakeFd);
}

// Hang-up and error are not asked for, as epoll reports them anyway. No edge-triggered flag is
// set, so a socket left with unread data is reported again in the next pass.
uint32_t BasicTaskScheduler::epollEvents(int conditionSet) {
  uint32_t ev = 0;
  if (conditionSet & SOCKET_READABLE) ev |= EPOLLIN;
  if (conditionSet & SOCKET_WRITABLE) ev |= EPOLLOUT;
  if (conditionSet & SOCKET_EXCEPTION) ev |= EPOLLPRI;
  return ev;
}

int64_t BasicTaskScheduler::monotonicNowUs() const { return fClock ? fClock() : qel_mono_us(); }

// Files the task under its due time in fDelayed and maps its id to that entry in fTokens, so it
// can be cancelled without a search by time. Tasks with equal times run in the order they were
// scheduled, because the multimap inserts behind equal keys. The token is the id cast to a pointer
// and must not be dereferenced.
TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
  if (microseconds < 0) microseconds = 0;
  uint64_t id = fNextTaskId++;
  const int64_t when = monotonicNowUs() + microseconds;
  DelayedMap::iterator it;
  if (!fFreeDelayed.empty()) {
    // A spare node is reused to save an allocation; its key may be changed only because it is
    // outside the map.
    DelayedMap::node_type n = std::move(fFreeDelayed.back());
    fFreeDelayed.pop_back();
    n.key() = when;
    n.mapped() = Delayed{id, proc, clientData};
    it = fDelayed.insert(std::move(n));
  } else {
    it = fDelayed.emplace(when, Delayed{id, proc, clientData});
  }
  if (!fFreeTokens.empty()) {
    TokenMap::node_type n = std::move(fFreeTokens.back());
    fFreeTokens.pop_back();
    n.key() = id;
    n.mapped() = it;
    fTokens.insert(std::move(n));
  } else {
    fTokens.emplace(id, it);
  }
  return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
}

void BasicTaskScheduler::releaseTask(TokenMap::iterator token) {
  // The delayed entry goes first, since its iterator is stored in the token's entry. Nodes beyond
  // kFreeNodes are freed on return.
  DelayedMap::node_type d = fDelayed.extract(token->second);
  TokenMap::node_type t = fTokens.extract(token);
  if (fFreeDelayed.size() < kFreeNodes) fFreeDelayed.push_back(std::move(d));
  if (fFreeTokens.size() < kFreeNodes) fFreeTokens.push_back(std::move(t));
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(prevTask));
  // Cleared even when the task has already run, so the caller keeps no stale token.
  prevTask = nullptr;
  auto t = fTokens.find(id);
  if (t == fTokens.end()) return;
  releaseTask(t);
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet,
                                               BackgroundHandlerProc* handlerProc, void* clientData) {
  if (socketNum < 0) return;
  if (conditionSet == 0 || handlerProc == nullptr) {
    auto h = fHandlers.find(socketNum);
    if (h == fHandlers.end()) return;
    fHandlers.erase(h);
    // The result is ignored: a socket that was closed first has already left the set.
    if (fEpollFd >= 0) epoll_ctl(fEpollFd, EPOLL_CTL_DEL, socketNum, nullptr);
    return;
  }
  fHandlers[socketNum] = Handler{conditionSet, handlerProc, clientData};
  if (fEpollFd < 0) return;
  epoll_event ev{};
  ev.events = epollEvents(conditionSet);
  ev.data.fd = socketNum;
  // A socket closed without its handler removed has left the set by itself,
  // and its number may be in use again: either way the set is put right.
  if (epoll_ctl(fEpollFd, EPOLL_CTL_MOD, socketNum, &ev) == 0) return;
  if (errno != ENOENT || epoll_ctl(fEpollFd, EPOLL_CTL_ADD, socketNum, &ev) != 0) {
    // A descriptor the set cannot carry (a regular file, a closed number) or
    // no memory for it: the scheduler goes on with poll for all of them, which
    // reports such a descriptor as it always has.
    ::close(fEpollFd);
    fEpollFd = -1;
  }
}

// The id is a single bit, so ids can be combined with OR: slot 3 gives 8. The result is 0 when
// every slot is taken.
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
      // Drops a raise not yet handled, which would otherwise reach the slot's next owner.
      fTriggersPending.fetch_and(~(1u << i));
    }
  }
}

// The data is stored before the pending bit is set with release order, so the loop that sees the
// bit also sees the data. Raises made before the loop gets to them merge into one call with the
// last clientData.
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
    // Looked at only between passes, so a change made during a wait takes effect once that wait
    // ends; with null the loop does not end.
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
  // A negative wait means no limit so far, and a limit of 0 is not applied. With a task due in
  // 30000 us, a granularity of 10000 and no maxDelayTime, the wait becomes 10000 us.
  if (fMaxSchedulerGranularity > 0 && (waitUs < 0 || waitUs > fMaxSchedulerGranularity)) {
    waitUs = fMaxSchedulerGranularity;
  }
  if (maxDelayTime > 0 && (waitUs < 0 || waitUs > maxDelayTime)) waitUs = maxDelayTime;
  if (fTriggersPending.load(std::memory_order_acquire) != 0) waitUs = 0;

  // Rounded up, so 1500 us waits 2 ms; rounding down would wake before the task is due and spin
  // with zero timeouts until then.
  int timeoutMs = waitUs < 0 ? -1 : static_cast<int>((waitUs + 999) / 1000);
  waitAndHandle(timeoutMs);
  runTriggers();
  runDueTasks();
}

void BasicTaskScheduler::waitAndHandle(int timeoutMs) {
  if (fEpollFd < 0) {
    pollAndHandle(timeoutMs);
    return;
  }
  // Room for every watched socket and the trigger (kept across passes).
  if (fEvents.size() < fHandlers.size() + 1) fEvents.resize(fHandlers.size() + 1);
  // On failure, such as a signal, n is -1 and no handler runs, but the pass still goes on to
  // triggers and tasks.
  int n = epoll_wait(fEpollFd, fEvents.data(), static_cast<int>(fEvents.size()), timeoutMs);
  for (int i = 0; i < n; ++i) {
    const epoll_event ev = fEvents[i];
    if (ev.data.fd == fWakeFd) {
      uint64_t count;
      // One read resets the counter however many raises it holds; left unread, it would make every
      // later wait return at once.
      ssize_t r = ::read(fWakeFd, &count, sizeof count);
      (void)r;
      continue;
    }
    runHandler(ev.data.fd, ev.events & EPOLLIN, ev.events & EPOLLOUT, ev.events & EPOLLPRI,
               ev.events & (EPOLLHUP | EPOLLERR));
  }
}

void BasicTaskScheduler::runHandler(int fd, bool in, bool out, bool pri, bool hupOrErr) {
  // A handler that ran earlier in this pass may have removed or replaced this one.
  auto h = fHandlers.find(fd);
  if (h == fHandlers.end()) return;
  int mask = 0;
  // A hang-up or error counts as both readable and writable, so the handler meets it in its next
  // read or write; the mask below then keeps only what was asked for.
  if (in || hupOrErr) mask |= SOCKET_READABLE;
  if (out || hupOrErr) mask |= SOCKET_WRITABLE;
  if (pri) mask |= SOCKET_EXCEPTION;
  mask &= h->second.conditionSet;
  if (mask == 0) {
    // Hang-up or error on a socket watched for another condition only.
    mask = h->second.conditionSet;
  }
  // The entry is not used after the call, since the handler may remove itself.
  h->second.proc(h->second.clientData, mask);
}

void BasicTaskScheduler::pollAndHandle(int timeoutMs) {
  std::vector<pollfd>& fds = fPollFds;  // kept across passes: no allocation per pass
  fds.clear();
  // The wake descriptor is always entry 0, which is why the sockets start at 1 below.
  fds.push_back(pollfd{fWakeFd, POLLIN, 0});
  for (const auto& h : fHandlers) {
    short ev = 0;
    if (h.second.conditionSet & SOCKET_READABLE) ev |= POLLIN;
    if (h.second.conditionSet & SOCKET_WRITABLE) ev |= POLLOUT;
    if (h.second.conditionSet & SOCKET_EXCEPTION) ev |= POLLPRI;
    fds.push_back(pollfd{h.first, ev, 0});
  }
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    ssize_t r = ::read(fWakeFd, &count, sizeof count);
    (void)r;
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    const short re = fds[i].revents;
    if (re == 0) continue;
    // A closed descriptor (POLLNVAL) is passed on as an error, so its handler still hears of it.
    runHandler(fds[i].fd, re & POLLIN, re & POLLOUT, re & POLLPRI, re & (POLLHUP | POLLERR | POLLNVAL));
  }
}

void BasicTaskScheduler::runTriggers() {
  // Takes and clears all bits in one step; a trigger raised from here on stays pending for the
  // next pass.
  uint32_t pending = fTriggersPending.exchange(0, std::memory_order_acquire);
  for (int i = 0; i < kMaxTriggers && pending != 0; ++i) {
    if ((pending & (1u << i)) == 0) continue;
    pending &= ~(1u << i);
    TaskFunc* proc = fTriggerProcs[i];
    // The slot is empty if a handler run earlier in this pass deleted the trigger.
    if (proc != nullptr) proc(fTriggerData[i].load(std::memory_order_acquire));
  }
}

void BasicTaskScheduler::runDueTasks() {
  // Only tasks due now and scheduled before this point run in this pass, so a
  // task that schedules itself with no delay cannot hold the loop.
  int64_t now = monotonicNowUs();
  // If the next id is 12 and task 11 schedules itself again, the new task gets 12 and waits for
  // the next pass.
  uint64_t firstNew = fNextTaskId;
  while (!fDelayed.empty()) {
    // Fetched afresh each round, because the task just run may have added or cancelled others.
    auto it = fDelayed.begin();
    if (it->first > now || it->second.id >= firstNew) break;
    // Copied and released before it runs, so the task can cancel or reschedule its own token
    // without touching an entry in use here.
    Delayed task = it->second;
    auto token = fTokens.find(task.id);
    if (token != fTokens.end()) releaseTask(token);
    else fDelayed.erase(it);
    task.proc(task.clientData);
  }
}
