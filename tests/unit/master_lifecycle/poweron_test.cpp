// The power-on counter file across starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/qel_path.h"
#include "master/poweron.h"
#include "support/temp_dir.h"

namespace {

// Performs one start against four states of the counter file and checks the count before and after
// it, then splits the file into lines to check its text. The first line holds the count padded
// with spaces to a fixed width, and one line per start follows, beginning with that start's count
// and a tab.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Poweron, CountsStartsInPlace) {
  qeltest::BoardRoot root("qelpoweron");
  qel_mkdirs(qel_path("/mnt/apps/configFile"));
  const std::string file = "/mnt/apps/configFile/poweron.config";
  // 9 characters and 35 spaces make the 44 that the first line must still have after the count
  // changes.
  const std::string first5 = "poweron=5" + std::string(35, ' ') + "\n";
  const struct {
    const char* what;
    const char* before;  // nullptr: no file; "": first5 and two boot lines
    int stored;          // what getPoweronNum reads before the start
    int count;
    size_t boot_lines;
  } cases[] = {
      {"no file", nullptr, -1, 1, 1},
      {"a stored count", "", 5, 6, 3},
      {"a count below 0 starts a new file", "poweron=-3                                  \n1\t5\n", -3, 1, 1},
      {"no number", "garbage                                     \n", 0, 1, 1},
  };
  for (const auto& c : cases) {
    unlink(root.p(file).c_str());
    // An empty string selects the valid file with count 5; other texts are written as they stand.
    if (c.before) root.write(file, *c.before ? std::string(c.before) : first5 + "4\t100\n5\t200\n");
    EXPECT_EQ(getPoweronNum(), c.stored) << c.what;
    EXPECT_EQ(incPoweronNum(), c.count) << c.what;
    EXPECT_EQ(getPoweronNum(), c.count) << c.what;
    std::vector<std::string> lines = lines_of(root.read(file));
    // The stored count keeps its two boot lines and gains one, 1 + 3 = 4 lines; the row with -3
    // loses its old boot line and ends with 2.
    ASSERT_EQ(lines.size(), 1 + c.boot_lines) << c.what;
    EXPECT_EQ(lines[0].size(), 44u) << c.what;
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), "poweron=" + std::to_string(c.count)) << c.what;
    EXPECT_EQ(lines.back().substr(0, lines.back().find('\t')), std::to_string(c.count)) << c.what;
  }
}

}  // namespace
