// Owner of one descriptor of the device-call layer: closes it with
// sys_close exactly once.
#pragma once
#include <utility>

#include "platform/sys/sys_dev.h"

class DevFd {
 public:
  explicit DevFd(int fd = -1) : fd_(fd) {}
  ~DevFd() { reset(); }
  DevFd(const DevFd&) = delete;
  DevFd& operator=(const DevFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) sys_close(fd_);
    fd_ = fd;
  }
  // Closes now; the result of sys_close (0 when there was nothing to close).
  int close() {
    int r = fd_ >= 0 ? sys_close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};
