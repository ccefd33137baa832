#include "master/board_files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"

int board_file_store(const char* board_path, const void* data, size_t len, mode_t mode) {
  return atomic_file_replace(qel_path(board_path), data, len, mode);
}

ssize_t board_file_read(const char* board_path, void* buf, size_t cap) {
  UniqueFd fd(open(qel_path(board_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  size_t off = 0;
  char* p = static_cast<char*>(buf);
  while (off < cap) {
    ssize_t n = read(fd.get(), p + off, cap - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(off);
}

int board_fifo_open(const char* board_path, int mode) {
  UniqueFd fd(open(qel_path(board_path).c_str(), mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

ssize_t board_fifo_write(int fd, const void* rec, size_t len) {
  ssize_t n;
  do n = write(fd, rec, len);
  while (n < 0 && errno == EINTR);
  return n;
}
