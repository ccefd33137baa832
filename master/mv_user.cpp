/*
 * Moves a regular file to a target path, by a plain rename where possible. Only when the rename
 * fails with EXDEV, because the two paths lie on different file systems, is the content copied
 * beside the target and renamed from there.
 */
#include "master/mv_user.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

char* getFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return strdup(slash ? slash + 1 : path);
}

namespace {
// Copies source into a new, exclusively created file in the target's
// directory, then renames it over the target: a reader of the target sees
// the old file or the new one, never a part of either.
int copy_then_rename(const char* source, const std::string& target) {
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!in || fstat(in.get(), &st) != 0) return -1;
  // The temporary name shares the target's directory, so the final rename stays within one file
  // system.
  std::string tmp = target + ".XXXXXX";
  UniqueFd out(mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return -1;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // mkostemp creates the file with mode 0600, so the source's mode is set here. fsync comes before
  // the rename so that the target name never refers to data not yet written out.
  ok = ok && fchmod(out.get(), st.st_mode & 07777) == 0 && fsync(out.get()) == 0;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // The result is ignored: the move counts as done even if the source stays behind.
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
  // lstat does not follow links, so a symbolic link as source is refused.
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
      // This is only a message; the rename below still replaces the file.
      printf("[mv]: destination file is already exist\n");
    }
  }
  if (rename(source, dest.c_str()) == 0) return 0;
  if (errno == EXDEV && copy_then_rename(source, dest) == 0) return 0;
  printf("destination file path not exist!\n");
  return -1;
}
