/*
 * Routes open, read, write, ioctl, lseek and close either to a simulated device object or to the
 * operating system. sys_open matches the path against the device table and files the new object in
 * g_fds under the number of a real eventfd; the other calls look that number up and use the plain
 * system call when it is unknown, except sys_ioctl, which fails. g_fd_mutex covers only the map,
 * not the device calls, so calls on one device may overlap.
 */
#include "platform/sys/sys_dev.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/qel_path.h"
#include "platform/sys/sim_device.h"
#include "platform/sys/sim_faults.h"

namespace {
struct OpenDevice {
  std::shared_ptr<SimDevice> dev;
};
std::mutex g_fd_mutex;
std::map<int, std::shared_ptr<SimDevice>> g_fds;

// Returning a shared pointer keeps the device alive for the caller's whole call, even if another
// thread closes the descriptor meanwhile.
std::shared_ptr<SimDevice> find_dev(int fd) {
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  auto it = g_fds.find(fd);
  return it == g_fds.end() ? nullptr : it->second;
}

int fail(int err) {
  errno = err;
  return -1;
}
}  // namespace

const SimDeviceEntry* sim_device_find(const char* path) {
  if (!path) return nullptr;
  // The first match wins, so a specific path has to stand before a prefix that covers it. A row
  // "/dev/x*" matches "/dev/x0" and also "/dev/x" itself.
  for (const SimDeviceEntry* e = g_sim_devices; e->path; e++) {
    size_t n = strlen(e->path);
    if (n && e->path[n - 1] == '*') {
      if (strncmp(path, e->path, n - 1) == 0) return e;
    } else if (strcmp(path, e->path) == 0) {
      return e;
    }
  }
  return nullptr;
}

// Devices of the simulated board that are plain files (platform/board).
int sim_file_device_open(const char* path, int flags);

int sys_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const SimDeviceEntry* e = sim_device_find(path);
  if (!e && qel_simulated()) {
    int fd = sim_file_device_open(path, flags);
    // -2 lets the open go on to the ordinary path below; any other value, -1 included, is the
    // final result.
    if (fd != -2) return fd;
  }
  if (!e) return ::open(qel_path(path).c_str(), flags | O_CLOEXEC, mode);
  if (int err = sim_fault_check("open", path, 0)) return fail(err);
  int err = 0;
  std::unique_ptr<SimDevice> dev = e->open(path, flags, &err);
  if (!dev) return fail(err ? err : ENODEV);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return -1;
  dev->set_event_fd(efd);
  dev->path = path;
  dev->flags = flags;
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  g_fds[efd] = std::shared_ptr<SimDevice>(std::move(dev));
  return efd;
}

int sys_ioctl(int fd, unsigned long request, void* arg) {
  auto dev = find_dev(fd);
  if (!dev) return fail(ENOTTY);
  if (int err = sim_fault_check("ioctl", dev->path.c_str(), request)) return fail(err);
  dev->errno_ = 0;
  int r = dev->ioctl(request, arg);
  // errno_ was cleared before the call, so a device that failed without setting it yields EINVAL
  // here instead of a leftover code.
  if (r < 0) errno = dev->errno_ ? dev->errno_ : EINVAL;
  return r;
}

ssize_t sys_read(int fd, void* buf, size_t n) {
  auto dev = find_dev(fd);
  if (!dev) return ::read(fd, buf, n);
  if (int err = sim_fault_check("read", dev->path.c_str(), 0)) return fail(err);
  dev->errno_ = 0;
  ssize_t r = dev->read(buf, n);
  if (r < 0) errno = dev->errno_ ? dev->errno_ : EIO;
  return r;
}

ssize_t sys_write(int fd, const void* buf, size_t n) {
  auto dev = find_dev(fd);
  if (!dev) return ::write(fd, buf, n);
  if (int err = sim_fault_check("write", dev->path.c_str(), 0)) return fail(err);
  dev->errno_ = 0;
  ssize_t r = dev->write(buf, n);
  if (r < 0) errno = dev->errno_ ? dev->errno_ : EIO;
  return r;
}

off_t sys_lseek(int fd, off_t off, int whence) {
  auto dev = find_dev(fd);
  if (!dev) return ::lseek(fd, off, whence);
  dev->errno_ = 0;
  off_t r = dev->lseek(off, whence);
  if (r < 0) errno = dev->errno_ ? dev->errno_ : ESPIPE;
  return r;
}

int sys_close(int fd) {
  std::shared_ptr<SimDevice> dev;
  {
    std::lock_guard<std::mutex> lock(g_fd_mutex);
    auto it = g_fds.find(fd);
    if (it != g_fds.end()) {
      dev = it->second;
      // Removed before the number is freed: a new descriptor could otherwise get the same number
      // and be taken for this device.
      g_fds.erase(it);
    }
  }
  if (dev) dev->on_close();
  // The device object lives on while another thread is still inside one of
  // its calls (shared ownership); the descriptor number is freed now.
  return ::close(fd);
}

bool sys_is_device(int fd) { return find_dev(fd) != nullptr; }
