#include "rtsp/task_scheduler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

namespace {

struct Log {
  std::vector<int> order;
  BasicTaskScheduler* s = nullptr;
  char stop = 0;
};
struct Item {
  Log* log;
  int id;
};
void record(void* p) {
  auto* i = static_cast<Item*>(p);
  i->log->order.push_back(i->id);
  if (i->id < 0) i->log->stop = 1;
}

TEST(TaskScheduler, DelayedTasksRunInTimeOrderAndTokensCancel) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(10000));
  Log log;
  Item a{&log, 1}, b{&log, 2}, c{&log, 3}, end{&log, -1};
  s->scheduleDelayedTask(20000, record, &b);
  TaskToken t = s->scheduleDelayedTask(10000, record, &c);
  s->scheduleDelayedTask(0, record, &a);
  s->scheduleDelayedTask(30000, record, &end);
  s->unscheduleDelayedTask(t);
  EXPECT_EQ(t, nullptr);
  s->unscheduleDelayedTask(t);  // a cleared token is harmless
  s->doEventLoop(&log.stop);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, -1}));
}

// A task that reschedules itself with no delay must not hold the loop: the
// watch variable set by another task is still seen, and the loop stops within
// the pass that set it (a task scheduled in that pass never runs).
struct Spinner {
  BasicTaskScheduler* s;
  int runs = 0;
};
void spin(void* p) {
  auto* sp = static_cast<Spinner*>(p);
  ++sp->runs;
  sp->s->scheduleDelayedTask(0, spin, sp);
}
struct Stopper {
  BasicTaskScheduler* s;
  char* watch;
  int lateRuns = 0;
};
void late(void* p) { ++static_cast<Stopper*>(p)->lateRuns; }
void stopNow(void* p) {
  auto* st = static_cast<Stopper*>(p);
  *st->watch = 1;
  st->s->scheduleDelayedTask(0, late, st);
}

TEST(TaskScheduler, WatchVariableEndsTheLoopWithinOnePass) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(10000));
  char watch = 0;
  Spinner sp{s.get()};
  Stopper st{s.get(), &watch};
  s->scheduleDelayedTask(0, spin, &sp);
  s->scheduleDelayedTask(5000, stopNow, &st);
  s->doEventLoop(&watch);
  EXPECT_GT(sp.runs, 1);
  EXPECT_EQ(st.lateRuns, 0);
}

// The flag is set from another thread once the loop runs and has nothing
// left to do but wait; a loop that misses it would run on until the far
// task, which ends it through the same flag and says so.
struct IdleStop {
  std::promise<void> running;
  int32_t stopFlag = 0;  // the encoder's stop flag is a 32-bit int: its first byte is watched
  bool farTaskRan = false;
};
void loopRuns(void* p) { static_cast<IdleStop*>(p)->running.set_value(); }
void farTask(void* p) { static_cast<IdleStop*>(p)->farTaskRan = true; }

TEST(TaskScheduler, WatchVariableSetByAnotherThreadEndsAnIdleLoop) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(10000));
  IdleStop st;
  s->scheduleDelayedTask(0, loopRuns, &st);
  s->scheduleDelayedTask(60 * 1000000LL, farTask, &st);
  std::thread t([&st] {
    st.running.get_future().wait();
    __atomic_store_n(&st.stopFlag, 1, __ATOMIC_RELEASE);
  });
  s->doEventLoop(reinterpret_cast<char volatile*>(&st.stopFlag));
  t.join();
  EXPECT_FALSE(st.farTaskRan) << "the loop ran on after the flag was set";
  EXPECT_EQ(st.stopFlag, 1);
}

struct TriggerState {
  std::atomic<int> calls{0};
  std::thread::id ranOn;
  void* data = nullptr;
  char stop = 0;
};
TriggerState* gTrigger = nullptr;
void onTrigger(void* data) {
  gTrigger->calls++;
  gTrigger->ranOn = std::this_thread::get_id();
  gTrigger->data = data;
  gTrigger->stop = 1;
}

TEST(TaskScheduler, TriggerFromAnotherThreadRunsOnTheLoopThread) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(0));  // no granularity: only the trigger wakes it
  TriggerState st;
  gTrigger = &st;
  EventTriggerId id = s->createEventTrigger(onTrigger);
  ASSERT_NE(id, 0u);
  int payload = 7;
  std::thread t([&] { s->triggerEvent(id, &payload); });
  s->doEventLoop(&st.stop);
  t.join();
  EXPECT_EQ(st.calls.load(), 1);
  EXPECT_EQ(st.ranOn, std::this_thread::get_id());
  EXPECT_EQ(st.data, &payload);
  s->deleteEventTrigger(id);
  EXPECT_EQ(s->createEventTrigger(onTrigger), id);  // the slot is free again
}

struct SockState {
  int fd;
  int mask = 0;
  char got = 0;
  char stop = 0;
  BasicTaskScheduler* s;
};
void onReadable(void* p, int mask) {
  auto* st = static_cast<SockState*>(p);
  st->mask = mask;
  ASSERT_EQ(read(st->fd, &st->got, 1), 1);
  st->s->turnOffBackgroundReadHandling(st->fd);
  st->stop = 1;
}

TEST(TaskScheduler, SocketHandlerRunsWhenReadable) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(10000));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SockState st{sv[0], 0, 0, 0, s.get()};
  s->turnOnBackgroundReadHandling(sv[0], onReadable, &st);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  s->doEventLoop(&st.stop);
  EXPECT_EQ(st.got, 'x');
  EXPECT_EQ(st.mask, SOCKET_READABLE);
  close(sv[0]);
  close(sv[1]);
}

void countMask(void* p, int mask) { static_cast<std::vector<int>*>(p)->push_back(mask); }

// The watched conditions follow every change of a socket's handler: a write
// watch added and dropped again, a handler removed, and a socket closed with
// its handler left in place whose number a new socket then takes (its own
// handler gets its events, the old one none).
TEST(TaskScheduler, SocketWatchFollowsHandlerChanges) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(1000));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::vector<int> got;
  // Writable at once, nothing to read.
  s->setBackgroundHandling(sv[0], SOCKET_READABLE | SOCKET_WRITABLE, countMask, &got);
  s->SingleStep();
  EXPECT_EQ(got, std::vector<int>{SOCKET_WRITABLE});
  got.clear();
  s->setBackgroundHandling(sv[0], SOCKET_READABLE, countMask, &got);
  s->SingleStep();
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  s->SingleStep();
  EXPECT_EQ(got, std::vector<int>{SOCKET_READABLE});
  got.clear();
  s->disableBackgroundHandling(sv[0]);
  s->SingleStep();
  EXPECT_TRUE(got.empty());

  // Closed while watched; the number comes back for a new socket.
  std::vector<int> old, fresh;
  s->turnOnBackgroundReadHandling(sv[0], countMask, &old);
  const int number = sv[0];
  close(sv[0]);
  close(sv[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  int reused = sv[0] == number ? sv[0] : sv[1] == number ? sv[1] : -1;
  ASSERT_NE(reused, -1) << "the lowest free number is given out again";
  const int peer = reused == sv[0] ? sv[1] : sv[0];
  s->turnOnBackgroundReadHandling(reused, countMask, &fresh);
  ASSERT_EQ(write(peer, "y", 1), 1);
  s->SingleStep();
  EXPECT_TRUE(old.empty());
  EXPECT_EQ(fresh, std::vector<int>{SOCKET_READABLE});
  s->disableBackgroundHandling(reused);
  close(sv[0]);
  close(sv[1]);
}

// A descriptor the system's epoll set refuses (a regular file) is watched as
// poll watches it (always readable), and the sockets watched before go on.
TEST(TaskScheduler, ADescriptorEpollRefusesIsPolled) {
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(1000));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::vector<int> sock, file;
  s->turnOnBackgroundReadHandling(sv[0], countMask, &sock);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  s->turnOnBackgroundReadHandling(fileno(f), countMask, &file);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  s->SingleStep();
  EXPECT_EQ(file, std::vector<int>{SOCKET_READABLE});
  EXPECT_EQ(sock, std::vector<int>{SOCKET_READABLE});
  s->disableBackgroundHandling(fileno(f));
  s->disableBackgroundHandling(sv[0]);
  fclose(f);
  close(sv[0]);
  close(sv[1]);
}

TEST(TaskScheduler, InjectedClockDrivesDelayedTasks) {
  std::atomic<int64_t> now{1000};
  std::unique_ptr<BasicTaskScheduler> s(BasicTaskScheduler::createNew(1000, [&] { return now.load(); }));
  Log log;
  Item a{&log, 1};
  s->scheduleDelayedTask(65000000, record, &a);
  s->SingleStep();
  EXPECT_TRUE(log.order.empty());
  now += 65000000;
  s->SingleStep();
  EXPECT_EQ(log.order, std::vector<int>{1});
}

}  // namespace
