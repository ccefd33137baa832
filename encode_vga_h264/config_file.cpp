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
