// Interface of one simulated device, and the device table that maps board
// paths to them. A new device is one file with a class derived from
// SimDevice plus one line in platform/board/device_table.cpp.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

class SimDevice {
 public:
  virtual ~SimDevice() = default;
  // Each returns the call's result; on failure -1 with errno set.
  virtual int ioctl(unsigned long request, void* arg) {
    (void)request;
    (void)arg;
    errno_ = 25;  // ENOTTY
    return -1;
  }
  virtual ssize_t read(void* buf, size_t n) {
    (void)buf;
    (void)n;
    errno_ = 22;  // EINVAL
    return -1;
  }
  virtual ssize_t write(const void* buf, size_t n) {
    (void)buf;
    (void)n;
    errno_ = 22;
    return -1;
  }
  virtual off_t lseek(off_t off, int whence) {
    (void)off;
    (void)whence;
    errno_ = 29;  // ESPIPE
    return -1;
  }
  // Called once before the descriptor is closed: wake blocked callers.
  virtual void on_close() {}
  // The eventfd behind the descriptor; a device may signal it readable.
  int event_fd() const { return event_fd_; }
  void set_event_fd(int fd) { event_fd_ = fd; }
  // errno of the calling thread's last failed call, for devices that prefer
  // not to touch errno (per thread: several threads use one descriptor, as
  // a capture that waits in DQBUF while another thread stops the stream).
  static inline thread_local int errno_ = 0;
  // The path the device was opened with and the open flags.
  std::string path;
  int flags = 0;

 protected:
  // A failed call: -1 with errno_ set to e.
  int fail(int e) {
    errno_ = e;
    return -1;
  }

 private:
  int event_fd_ = -1;
};

// One row of the device table: a path (exact, or a prefix when it ends in
// '*') and a factory. The factory returns nullptr with *err set to refuse.
struct SimDeviceEntry {
  const char* path;
  std::unique_ptr<SimDevice> (*open)(const char* path, int flags, int* err);
};

// The table, defined in platform/board/device_table.cpp; ends with {nullptr}.
extern const SimDeviceEntry g_sim_devices[];

// Lookup used by sys_open; nullptr when the path is no simulated device.
const SimDeviceEntry* sim_device_find(const char* path);
