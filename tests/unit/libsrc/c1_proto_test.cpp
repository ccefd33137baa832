/*
 * Tests the C1 command protocol by calling its functions directly on byte images of messages, with
 * no socket. Small rules such as login comparison, channel bits, the idle limit and session ids
 * are checked by tables of cases, one row per rule or edge. The message test instead drives one
 * connection through a fixed sequence, so its order matters: each step builds on the login state,
 * ids and heartbeat time left by the step before. The settings test works on a real file below a
 * temporary root.
 */
#include "libsrc/c1_proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/qel_path.h"

namespace {

// The buffer always has the full receive size and starts as zeros, so a field that a case does not
// set reads as 0 even beyond len.
struct Msg {
  unsigned char b[C1_RECV_MAX] = {};
  int len = C1_HEADER;
  // The extension length is stored at offset 4 and added to len: Msg(0x11, 17) is C1_HEADER + 17
  // bytes long. Later at() calls change bytes only, never len.
  explicit Msg(int cmd, uint32_t ext = 0) {
    b[0] = static_cast<unsigned char>(cmd);
    memcpy(b + 4, &ext, 4);
    len += static_cast<int>(ext);
  }
  // Copies the text without a closing zero and checks no bounds. Returning the object lets a table
  // row chain calls on a temporary, which is copied into the row before it goes away.
  Msg& at(int off, const std::string& s) {
    memcpy(b + off, s.data(), s.size());
    return *this;
  }
  Msg& at(int off, std::initializer_list<int> v) {
    for (int x : v) b[off++] = static_cast<unsigned char>(x);
    return *this;
  }
};

// The same pair that the settings test expects when there is no file.
C1Credentials defaults() {
  C1Credentials c;
  snprintf(c.user, sizeof c.user, "orvel");
  snprintf(c.password, sizeof c.password, "807295");
  return c;
}

TEST(C1Proto, LoginFormsAndResults) {
  const C1Credentials cred = defaults();
  // Result 0 is a match, 1 a wrong password, 2 a wrong user name; the name is judged first, so an
  // empty extended message gives 2. The short form compares whole texts, while the extended form
  // lets the name run on: "orvelx" is refused in the first and accepted in the second.
  struct { Msg m; int result; const char* what; } cases[] = {
      {Msg(0x0A).at(8, "orvel").at(16, "807295"), 0, "short form"},
      {Msg(0x0A).at(8, "orvel").at(16, "807296"), 1, "short, wrong password"},
      {Msg(0x0A).at(8, "orvelx").at(16, "807295"), 2, "short, longer user name"},
      {Msg(0x0A).at(8, "orve").at(16, "807295"), 2, "short, shorter user name"},
      {Msg(0x0A).at(8, "orvel").at(16, "8072950"), 1, "short, longer password"},
      {Msg(0x0A).at(8, "orvel").at(16, "807295").at(23, {1}), 0, "short, compared as text: a byte after the zero"},
      {Msg(0x0A, 16).at(32, "orvel").at(39, "807295"), 0, "extended form"},
      {Msg(0x0A, 16).at(32, "orvelx").at(39, "807295"), 0, "extended, user name goes on"},
      {Msg(0x0A, 16).at(32, "orvel").at(39, "80729"), 1, "extended, short password"},
      {Msg(0x0A, 16).at(32, "orve"), 2, "extended, short user name"},
      {Msg(0x0A, 1), 2, "extended, nothing"},
  };
  for (auto& c : cases) EXPECT_EQ(LoginCheck(c.m.b, c.m.b, &cred), c.result) << c.what;

  // Eight-character settings fill the short form's fields with no zero after them.
  C1Credentials full;
  snprintf(full.user, sizeof full.user, "abcdefgh");
  snprintf(full.password, sizeof full.password, "12345678");
  Msg m = Msg(0x0A).at(8, "abcdefgh").at(16, "12345678");
  EXPECT_EQ(LoginCheck(m.b, m.b, &full), 0);
  // Offset 15 is the last byte of the eight-byte name, so result 2 shows that the comparison
  // reaches the end of a full field.
  m.at(15, "x");
  EXPECT_EQ(LoginCheck(m.b, m.b, &full), 2);
}

TEST(C1Proto, VideoStartBits) {
  // {channel-enable bytes, stream-select bytes, result, bits}
  struct { std::vector<int> enable, stream; int result; uint32_t bits; } cases[] = {
      {{1}, {}, 0, 0x1},
      {{1}, {1}, 0, 0x10001},
      {{0, 1, 2, 1}, {0, 0, 0, 1}, 0, 0x80000 | 0xA},
      {std::vector<int>(16, 1), std::vector<int>(16, 1), 0, 0xFFFFFFFF},
      // The 17th bytes are checked but set no bit.
      {std::vector<int>(17, 0) = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, 0, 0},
      {{}, std::vector<int>(17, 0) = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0},
      {{3}, {}, -1, 0},
      {{}, {2}, -1, 0},
      {std::vector<int>(17, 0) = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, {}, -1, 0},
  };
  for (auto& c : cases) {
    Msg m(0x11, 17);
    for (size_t i = 0; i < c.enable.size(); i++) m.b[8 + i] = static_cast<unsigned char>(c.enable[i]);
    for (size_t i = 0; i < c.stream.size(); i++) m.b[32 + i] = static_cast<unsigned char>(c.stream[i]);
    uint32_t bits = 0;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(c1_video_start_bits(m.b, &bits), c.result);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // For a refused message only the result is checked, not what is left in bits.
    if (c.result == 0) {
      EXPECT_EQ(bits, c.bits);
    }
  }
}

TEST(C1Proto, ChannelStatus) {
  // {bits, channel, status}
  struct { uint32_t bits; unsigned channel; int status; } cases[] = {
      {0x1, 1, 1}, {0x10001, 1, 2}, {0x0, 1, 0}, {0x10000, 1, 0}, {0x1, 0, 0},
      {0x8000, 16, 31}, {0x80008000, 16, 32}, {0xFFFFFFFF, 33, 0}, {0x80000000, 32, 63},
  };
  for (auto& c : cases) EXPECT_EQ(c1_channel_status(c.bits, c.channel), c.status) << c.bits << " " << c.channel;
}

TEST(C1Proto, IdleRuleNeedsBothCountAndTime) {
  // {idle count, seconds since the last heartbeat, expired}
  struct { int idle; int64_t since; bool expired; } cases[] = {
      {31, 31, true}, {30, 31, false}, {31, 30, false}, {-1, 1000, false}, {1000, 0, false},
  };
  for (auto& c : cases) {
    C1Command conn{};
    conn.idle = c.idle;
    conn.last_heartbeat_s = 5000;
    EXPECT_EQ(c1_idle_expired(&conn, 5000 + c.since), c.expired) << c.idle << " " << c.since;
  }
}

// A session source that hands out the ids of a list, then 0.
struct ListSessions {
  std::vector<uint32_t> ids;
  size_t next = 0;
  // Static with an untyped self so that it fits the function and context pair of C1SessionSource.
  // Each call uses up one id.
  static uint32_t reserve(void* self) {
    auto* l = static_cast<ListSessions*>(self);
    return l->next < l->ids.size() ? l->ids[l->next++] : 0;
  }
};

TEST(C1Proto, SessionIdsAreRandomNeverZeroAndNeverInUse) {
  // {what the random source gives, the ids in use, the id picked}
  struct { std::vector<uint32_t> draws; std::vector<uint32_t> in_use; uint32_t picked; } cases[] = {
      {{0x8F3A11C2}, {}, 0x8F3A11C2},
      {{0, 0, 7}, {}, 7},
      {{5, 0, 5, 9}, {5}, 9},
      {{}, {}, 0},                           // no random bytes: no id
      {std::vector<uint32_t>(64, 3), {3}, 0},  // a source stuck on an id in use
  };
  // Static because the random lambda takes no context and captures nothing; both are set again for
  // each case.
  static const std::vector<uint32_t>* draws;
  static size_t at;
  for (auto& c : cases) {
    draws = &c.draws;
    at = 0;
    auto random = [](uint32_t* out) {
      // Running out of draws counts as a failing source, so even the row of 64 equal ids comes to
      // an end.
      if (at >= draws->size()) return false;
      *out = (*draws)[at++];
      return true;
    };
    auto taken = [](void* ctx, uint32_t id) {
      const auto* used = static_cast<const std::vector<uint32_t>*>(ctx);
      return std::find(used->begin(), used->end(), id) != used->end();
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(c1_pick_session(taken, &c.in_use, random), c.picked);
    testing::internal::GetCapturedStdout();
  }
  // The system's source: many ids, none 0, none twice, not counting up.
  std::vector<uint32_t> used;
  auto taken = [](void* ctx, uint32_t id) {
    const auto* u = static_cast<const std::vector<uint32_t>*>(ctx);
    return std::find(u->begin(), u->end(), id) != u->end();
  };
  int steps_of_one = 0;
  for (int i = 0; i < 1000; i++) {
    const uint32_t id = c1_pick_session(taken, &used);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(taken(&used, id));
    // Counts ids that follow directly on the one before. A plain counter would reach 999, while
    // random ids do so hardly ever, so the limit below leaves room for one chance hit.
    if (!used.empty() && id == used.back() + 1) steps_of_one++;
    used.push_back(id);
  }
  EXPECT_LT(steps_of_one, 2);
}

TEST(C1Proto, MessagesChangeTheConnectionAndNeverLogThePassword) {
  const C1Credentials cred = defaults();
  std::atomic<uint32_t> bits{0};
  // Two ids for three logins: the refused one takes the first, the good one the second, and the
  // last login gets 0.
  ListSessions list{{0xDEAD0001, 0x7A6B5C4D}};
  const C1SessionSource counter = {ListSessions::reserve, &list};
  C1Command conn{};
  conn.channel_bits = &bits;
  C1Outcome out;
  Msg start = Msg(0x11, 17).at(8, {1});
  // The capture spans the whole sequence, so that the password search at the end covers the output
  // of every message.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Channels chosen before login are ignored.
  c1_handle_message(&conn, 0, start.b, start.len, &cred, &counter, 0, 100, &out);
  EXPECT_EQ(out.action, C1_GO_ON);
  EXPECT_EQ(bits.load(), 0u);
  // A refused login takes a session id too, and ends after its reply.
  Msg bad = Msg(0x0A).at(8, "orvel").at(16, "123456");
  c1_handle_message(&conn, 0, bad.b, bad.len, &cred, &counter, 0, 100, &out);
  EXPECT_EQ(out.action, C1_REPLY);
  EXPECT_TRUE(out.end_after_reply);
  EXPECT_EQ(out.reply_len, C1_LOGIN_REPLY);
  EXPECT_EQ(out.reply[8], 1);
  EXPECT_EQ(conn.session, 0xDEAD0001u);
  Msg good = Msg(0x0A).at(8, "orvel").at(16, "807295");
  c1_handle_message(&conn, 0, good.b, good.len, &cred, &counter, 3, 100, &out);
  EXPECT_FALSE(out.end_after_reply);
  EXPECT_EQ(conn.session, 0x7A6B5C4Du);
  EXPECT_TRUE(conn.logged_in);
  // Byte 8 is the login result, 0 here and 1 in the refused reply above. Bytes 16 to 19 carry the
  // session id 0x7A6B5C4D with its lowest byte first.
  const unsigned char ack[C1_LOGIN_REPLY] = {0xB0, 0, 0, 0x58, 12, 0, 0, 0, 0, 0, 3, 9, 11, 0, 0, 0, 0x4D, 0x5C, 0x6B, 0x7A, 0, 0,
                                             0, 0, 6, 0, 0xF9, 0, 0, 1, 0x64, 2, 1, 0, 0, 0, 4, 0, 0, 0, 0x66, 0, 0, 0};
  EXPECT_EQ(memcmp(out.reply, ack, sizeof ack), 0);
  // The very message that was ignored before login now sets bit 0.
  c1_handle_message(&conn, 0, start.b, start.len, &cred, &counter, 0, 100, &out);
  EXPECT_EQ(bits.load(), 1u);
  // A heartbeat resets the idle rule.
  conn.idle = 40;
  Msg beat(0xA1);
  c1_handle_message(&conn, 0, beat.b, beat.len, &cred, &counter, 0, 250, &out);
  EXPECT_EQ(conn.idle, 0);
  EXPECT_EQ(conn.last_heartbeat_s, 250);
  EXPECT_EQ(out.reply_len, C1_HEADER);
  // A sub connection request.
  Msg sub = Msg(0xF1).at(8, {7, 1, 0, 0, 1, 4});
  c1_handle_message(&conn, 0, sub.b, sub.len, &cred, &counter, 0, 250, &out);
  EXPECT_EQ(out.action, C1_SUB);
  // The id is read lowest byte first: 7, 1, 0, 0 gives 0x107.
  EXPECT_EQ(out.sub_session, 0x107u);
  EXPECT_EQ(out.sub_type, 1);
  EXPECT_EQ(out.sub_channel, 4u);
  EXPECT_EQ(conn.idle, -1);
  // A login for which no session id can be had ends the connection without
  // a reply, and the connection is no longer logged in.
  c1_handle_message(&conn, 0, good.b, good.len, &cred, &counter, 0, 250, &out);
  EXPECT_EQ(out.action, C1_END);
  EXPECT_FALSE(conn.logged_in);
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Neither the configured password nor the wrong one that was sent may appear.
  EXPECT_EQ(log.find("807295"), std::string::npos);
  EXPECT_EQ(log.find("123456"), std::string::npos);
}

TEST(C1Proto, CredentialsComeFromTheSettingsFile) {
  // A writable array, since mkdtemp puts the real name in place of the X characters.
  char dir[] = "/tmp/c1credXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("QEL_ROOT", dir, 1);
  // Needed after each change of QEL_ROOT, here and at the end, so that later tests do not go on
  // using the temporary root.
  qel_root_reload();
  ASSERT_EQ(qel_mkdirs(qel_path("/mnt/apps/configFile")), 0);
  const std::string file = qel_path(C1_LOGIN_FILE);
  // {file text, user, password}
  struct { const char* text; const char* user; const char* password; } cases[] = {
      {nullptr, "orvel", "807295"},
      {"user=op\npassword=s3cret\n", "op", "s3cret"},
      {"# comment\r\npassword=abc\r\n", "orvel", "abc"},
      {"user=\npassword=123456789\n", "orvel", "807295"},  // empty and too long keep the defaults
  };
  for (auto& c : cases) {
    // Removes the file of the case before, so that a null text really means no file.
    remove(file.c_str());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is loaded.
    if (c.text) std::ofstream(file) << c.text;
    C1Credentials got;
    testing::internal::CaptureStdout();
    c1_load_credentials(&got);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(got.user, c.user);
    EXPECT_STREQ(got.password, c.password);
    // A password refused for its length must not be logged either.
    EXPECT_EQ(log.find("123456789"), std::string::npos);
  }
  remove(file.c_str());
  unsetenv("QEL_ROOT");
  qel_root_reload();
}

}  // namespace
