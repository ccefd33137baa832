#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace {

constexpr int kNameLetters = 6;
constexpr int kTries = 100;

// The directory part and the name part of a path ("." for a bare name).
void split(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// A fresh candidate name for a temporary: random letters, or (should the
// system have no randomness to give) letters from the time and a counter.
std::string temp_name() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char r[kNameLetters];
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(getpid()) << 20) ^ (counter++ * 2654435761ull);
    for (auto& b : r) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ull + 1442695040888963407ull;
      v ^= v >> 29;
    }
  }
  std::string name = ATOMIC_FILE_TEMP_PREFIX;
  for (unsigned char b : r) name += kLetters[b % (sizeof kLetters - 1)];
  return name;
}

int sync_dir_fd(int dfd) {
  if (fsync(dfd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return -1;
}

}  // namespace

bool atomic_file_is_temp(const char* name) {
  return name && strncmp(name, ATOMIC_FILE_TEMP_PREFIX, strlen(ATOMIC_FILE_TEMP_PREFIX)) == 0;
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int atomic_file_write(const std::string& path, mode_t mode, const std::function<bool(int fd)>& fill) {
  std::string dir, base;
  split(path, &dir, &base);
  if (base.empty()) {
    errno = EISDIR;
    return ATOMIC_FILE_NO_TEMP;
  }
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return ATOMIC_FILE_NO_TEMP;
  std::string tmp;
  UniqueFd fd;
  for (int i = 0; i < kTries && !fd; i++) {
    tmp = temp_name();
    fd.reset(openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return ATOMIC_FILE_NO_TEMP;
  }
  if (!fd) return ATOMIC_FILE_NO_TEMP;
  bool ok = fill(fd.get()) && fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  if (ok) ok = close(fd.release()) == 0;
  if (ok) ok = renameat(dfd.get(), tmp.c_str(), dfd.get(), base.c_str()) == 0;
  if (!ok) {
    int e = errno;
    fd.reset();
    unlinkat(dfd.get(), tmp.c_str(), 0);
    errno = e;
    return ATOMIC_FILE_NOT_WRITTEN;
  }
  return sync_dir_fd(dfd.get()) == 0 ? 0 : ATOMIC_FILE_NOT_WRITTEN;
}

int atomic_file_replace(const std::string& path, const void* data, size_t len, mode_t mode) {
  return atomic_file_write(path, mode, [&](int fd) { return write_all(fd, data, len); });
}

int atomic_file_copy(int in_fd, const std::string& path, mode_t mode) {
  return atomic_file_write(path, mode, [&](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!write_all(fd, buf, static_cast<size_t>(n))) return false;
    }
  });
}

int atomic_file_sync_dir(const std::string& path) {
  std::string dir, base;
  split(path, &dir, &base);
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return -1;
  return sync_dir_fd(dfd.get());
}

int atomic_file_sweep(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (!atomic_file_is_temp(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
  }
  closedir(d);
  return removed;
}
