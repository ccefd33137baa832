/*
 * Runs small input tables through the configuration-line and uptime helpers; the helpers that edit
 * text work on local buffers, since they change it in place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/config_line.h"
#include "common/uptime.h"

TEST(ConfigLine, SkipBlankCountsSeparators) {
  // In "-_x" the dash counts but the underscore ends the scan, giving 1; in "#9" the digit ends
  // it.
  struct { const char* in; int want; } cases[] = {
      {"key=1", 0}, {"  \tkey", 3}, {"==", 2}, {"", 0}, {"-_x", 1}, {"#9", 1},
  };
  for (auto& c : cases) EXPECT_EQ(skip_blank(c.in), c.want) << c.in;
}

TEST(ConfigLine, LowercaseHelpers) {
  char a[] = "AbC=XyZ";
  EXPECT_STREQ(strntolower(a, 3), "abc=XyZ");
  char b[] = "AB";
  EXPECT_STREQ(strntolower(b, 10), "ab");  // stops at the end of the text
  char c[] = "MiXeD 1";
  EXPECT_STREQ(strtolower(c), "mixed 1");
}

TEST(ConfigLine, StripLineEndRemovesOnlyTheLineEnd) {
  struct { const char* in; const char* want; } cases[] = {
      {"a=1\n", "a=1"}, {"a=1\r\n", "a=1"}, {"a=1", "a=1"}, {"", ""}, {"x\r", "x"}, {"\n", ""},
  };
  for (auto& c : cases) {
    char buf[16];
    strcpy(buf, c.in);
    strip_line_end(buf);
    EXPECT_STREQ(buf, c.want) << c.in;
  }
}

TEST(ConfigLine, FgetsSkipsCommentLines) {
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  // Both the comment and the section line are passed over, and the returned line keeps its
  // newline. The trailing comment makes the second call run into the end of the file.
  fputs("#c\n[section]\nkey=v\n#x\n", fp);
  rewind(fp);
  char buf[64];
  ASSERT_NE(fgets_skip_comment(buf, sizeof buf, fp), nullptr);
  EXPECT_STREQ(buf, "key=v\n");
  EXPECT_EQ(fgets_skip_comment(buf, sizeof buf, fp), nullptr);
  fclose(fp);
}

TEST(Uptime, FormatsHoursAndMinutes) {
  // 3725 s is 1 h 2 min 5 s: seconds are dropped, minutes are not padded, and hours run past 24.
  struct { long s; const char* want; } cases[] = {{3725, "1:2"}, {0, "0:0"}, {59, "0:0"}, {86399, "23:59"}, {360000, "100:0"}};
  for (auto& c : cases) {
    char buf[16];
    qel_uptime_format(c.s, buf);
    EXPECT_STREQ(buf, c.want);
  }
  char buf[16] = "unchanged";
  EXPECT_EQ(qel_uptime_str(buf), 0);
  EXPECT_NE(strchr(buf, ':'), nullptr);
  EXPECT_EQ(qel_uptime_str(nullptr), -1);
}
