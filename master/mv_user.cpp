#include "master/mv_user.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/unique_fd.h"

char* getFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return strdup(slash ? slash + 1 : path);
}

namespace {
// Copies source into the target through a new file beside it (the target is
// replaced whole, atomic_file_copy), then removes the source.
int copy_then_rename(const char* source, const std::string& target) {
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!in || fstat(in.get(), &st) != 0) return -1;
  if (atomic_file_copy(in.get(), target, st.st_mode & 07777) != 0) return -1;
  unlink(source);
  return 0;
}
}  // namespace

int mv_user(const char* source, const char* target) {
  if (!source || !target || !*source || !*target) {
    printf("[mv]: input file path error\n");
    return -1;
  }
  struct stat st {};
  if (lstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    printf("[mv]: source file is not a file\n");
    return -1;
  }
  std::string dest = target;
  if (stat(target, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      char* name = getFileName(source);
      if (dest.back() != '/') dest += '/';
      dest += name;
      free(name);
    } else {
      printf("[mv]: destination file is already exist\n");
    }
  }
  // The move is made durable: the directory that now names the file is synced.
  if (rename(source, dest.c_str()) == 0) return atomic_file_sync_dir(dest) == 0 ? 0 : -1;
  if (errno == EXDEV && copy_then_rename(source, dest) == 0) return 0;
  printf("destination file path not exist!\n");
  return -1;
}
