/*
 * Reads a small file in full, or replaces one by writing a ".tmp" neighbour and renaming it over
 * the old file.
 */
#include "encode_vga_h264/config_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

ssize_t config_file_read(const std::string& path, void* buf, size_t max) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  // One read may return less than asked, so it repeats until the buffer is full or the file ends.
  while (got < max) {
    ssize_t r = read(fd.get(), p + got, max - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -2;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int config_file_replace(const std::string& path, const void* data, size_t n) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      fd.reset();
      unlink(tmp.c_str());
      errno = e;
      return -2;
    }
    done += static_cast<size_t>(w);
  }
  // The data is flushed before the rename, so the final name does not point at unwritten contents.
  // errno is kept because unlink may change it.
  if (fsync(fd.get()) != 0 || close(fd.release()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -2;
  }
  return 0;
}
