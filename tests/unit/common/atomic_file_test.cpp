// Files replaced whole: the new content with its mode, a link at the target
// replaced and never followed, every failure leaving the old file and no
// temporary, names up to the longest a directory takes, and the start-up
// sweep that removes what a killed save left behind and nothing else.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.p("/" + name); }
  // Temporaries left in the directory (the sweep removes and counts them).
  int leftovers() const { return atomic_file_sweep(dir_.path()); }

  qeltest::TempDir dir_{"qel-atomic"};
};

TEST_F(AtomicFile, ReplacesWholeWithExactlyTheGivenMode) {
  EXPECT_EQ(atomic_file_replace(at("new.cfg"), "first", 5, 0640), 0);
  EXPECT_EQ(dir_.read("/new.cfg"), "first");
  EXPECT_EQ(atomic_file_replace(at("new.cfg"), "second one", 10, 0600), 0);
  EXPECT_EQ(dir_.read("/new.cfg"), "second one");
  struct stat st;
  ASSERT_EQ(stat(at("new.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(atomic_file_replace(at("new.cfg"), "", 0, 0644), 0);
  EXPECT_EQ(dir_.read("/new.cfg"), "");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AtomicFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  dir_.write("/outside", "keep");
  ASSERT_EQ(symlink(at("outside").c_str(), at("board.cfg").c_str()), 0);
  ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling.cfg").c_str()), 0);
  for (const char* name : {"board.cfg", "dangling.cfg"}) {
    EXPECT_EQ(atomic_file_replace(at(name), "new", 3, 0644), 0) << name;
    struct stat st;
    ASSERT_EQ(lstat(at(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(dir_.read("/" + std::string(name)), "new");
  }
  EXPECT_EQ(dir_.read("/outside"), "keep");
  EXPECT_NE(access(at("nowhere").c_str(), F_OK), 0);
}

TEST_F(AtomicFile, EveryFailureLeavesTheOldFileAndNoTemporary) {
  dir_.write("/board.cfg", "old content");
  ASSERT_EQ(mkdir(at("a_dir").c_str(), 0755), 0);
  dir_.write("/a_dir/inside", "x");
  const struct {
    const char* what;
    std::string path;
    int want;
    int err;
  } cases[] = {
      {"directory missing", at("missing/board.cfg"), ATOMIC_FILE_NO_TEMP, ENOENT},
      {"no name", at(""), ATOMIC_FILE_NO_TEMP, EISDIR},
      {"a directory in the way", at("a_dir"), ATOMIC_FILE_NOT_WRITTEN, EISDIR},
      {"name too long", at(std::string(256, 'n')), ATOMIC_FILE_NOT_WRITTEN, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(atomic_file_replace(c.path, "new", 3, 0644), c.want) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  EXPECT_EQ(dir_.read("/a_dir/inside"), "x");
  // The writer of the content gives up half-way.
  EXPECT_EQ(atomic_file_write(at("board.cfg"), 0644,
                              [](int fd) {
                                EXPECT_TRUE(write_all(fd, "half", 4));
                                errno = EIO;
                                return false;
                              }),
            ATOMIC_FILE_NOT_WRITTEN);
  EXPECT_EQ(errno, EIO);
  // The file system takes only part of the bytes (a full medium): the first
  // write is short, the next one fails.
  in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4, 4};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_EQ(atomic_file_replace(at("board.cfg"), "longer than four bytes", 22, 0644), ATOMIC_FILE_NOT_WRITTEN);
    EXPECT_EQ(errno, EFBIG);
  });
  EXPECT_EQ(dir_.read("/board.cfg"), "old content");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AtomicFile, NamesUpToTheLongestADirectoryTakes) {
  for (size_t n = 250; n <= 255; n++) {
    std::string name(n, 'a');
    EXPECT_EQ(atomic_file_replace(at(name), "x", 1, 0644), 0) << n;
    EXPECT_EQ(dir_.read("/" + name), "x") << n;
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(AtomicFile, TheSweepRemovesTemporariesAndNothingElse) {
  const char* temporaries[] = {".qeltmp.Ab12Cd", ".qeltmp.zzzzzz", ".qeltmp."};
  const char* others[] = {"qelcfgEnc.system2", "qelcfgEnc.net.tmp", "qeltmp.Ab12Cd", "..qeltmp.Ab12Cd", "x.qeltmp."};
  for (const char* n : temporaries) dir_.write(std::string("/") + n, "half");
  for (const char* n : others) dir_.write(std::string("/") + n, "keep");
  dir_.write("/outside", "keep");
  ASSERT_EQ(symlink(at("outside").c_str(), at(".qeltmp.link00").c_str()), 0);
  ASSERT_EQ(mkdir(at(".qeltmp.dir000").c_str(), 0755), 0);
  EXPECT_EQ(atomic_file_sweep(dir_.path()), 4);
  for (const char* n : temporaries) EXPECT_NE(access(at(n).c_str(), F_OK), 0) << n;
  EXPECT_NE(faccessat(AT_FDCWD, at(".qeltmp.link00").c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
  for (const char* n : others) EXPECT_EQ(dir_.read(std::string("/") + n), "keep") << n;
  EXPECT_EQ(dir_.read("/outside"), "keep");
  EXPECT_EQ(access(at(".qeltmp.dir000").c_str(), F_OK), 0);
  EXPECT_EQ(atomic_file_sweep(at("missing")), -1);
  // The names the sweep takes are the ones the peers' file names may not have.
  EXPECT_TRUE(atomic_file_is_temp(".qeltmp.Ab12Cd"));
  EXPECT_FALSE(atomic_file_is_temp("qelcfgEnc.system2"));
  EXPECT_FALSE(atomic_file_is_temp(nullptr));
}

}  // namespace
