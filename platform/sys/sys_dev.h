// Device-call layer: the board's device paths (/dev/video0, /dev/i2c/N, ...)
// are opened and driven through these calls. On this machine they reach the
// simulated devices of platform/board; any other path is opened under the
// root (qel_path). A simulated descriptor is a real descriptor (an eventfd),
// so it is unique and can be closed, selected and polled like any other.
#pragma once
#include <cstddef>
#include <sys/types.h>

int sys_open(const char* path, int flags, ...);
int sys_ioctl(int fd, unsigned long request, void* arg);
ssize_t sys_read(int fd, void* buf, size_t n);
ssize_t sys_write(int fd, const void* buf, size_t n);
off_t sys_lseek(int fd, off_t off, int whence);
int sys_close(int fd);
// True when fd is a descriptor of a simulated device.
bool sys_is_device(int fd);
