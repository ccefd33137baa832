// Simulated /dev/mem: a sparse file <root>/dev/mem as large as the 32-bit
// physical address space, so that the board's register addresses can be
// mapped and read and written like memory; every process of the board maps
// the same file. Opened by sys_open when the board is simulated.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/qel_path.h"
#include "platform/sys/sim_faults.h"

namespace {
constexpr off_t kPhysSize = static_cast<off_t>(1) << 32;
}

// A descriptor of the simulated /dev/mem, or -1 with errno; -2 when path is
// not a file-backed device.
int sim_file_device_open(const char* path, int flags) {
  if (strcmp(path, "/dev/mem") != 0) return -2;
  if (int err = sim_fault_check("open", path, 0)) {
    errno = err;
    return -1;
  }
  std::string p = qel_path(path);
  qel_mkdirs(qel_path("/dev"));
  int fd = open(p.c_str(), (flags & ~O_CREAT) | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < kPhysSize && ftruncate(fd, kPhysSize) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
