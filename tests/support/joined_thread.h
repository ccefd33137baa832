// Threads a test starts end before the test's stack goes, on every way out
// (a failed ASSERT too): a std::thread that is joined when it goes out of
// scope, and a stop-and-join step that runs once, at the latest at scope end.
#pragma once
#include <functional>
#include <thread>
#include <utility>

namespace qeltest {

class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F&& f) : t_(std::forward<F>(f)) {}
  ~JoinedThread() { join(); }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Runs `stop` once: when now() is called, else when it goes out of scope.
class StopOnExit {
 public:
  explicit StopOnExit(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~StopOnExit() { now(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  void now() {
    if (!stop_) return;
    std::function<void()> f = std::move(stop_);
    stop_ = nullptr;
    f();
  }

 private:
  std::function<void()> stop_;
};

}  // namespace qeltest
