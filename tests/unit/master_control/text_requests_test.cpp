// The text commands and queries of the control protocol, served the way a
// connection is (one end of a socket pair), with the files of the
// configuration directory, the settings and the answers looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/msghead.h"
#include "common/qel_path.h"
#include "master/dialog.h"
#include "master/dialog_text.h"
#include "master/identity.h"
#include "master/lifecycle.h"
#include "master/settings.h"
#include "master_control/control_request.h"
#include "support/temp_dir.h"

namespace {

// save stands for a restart flag of 2 and live for a dynamic flag of 1. The unnamed namespace
// keeps this type apart from others of the same name in the test program.
struct Outcome {
  std::string reply;
  bool save, live;
};

// Each test gets its own root with an empty configuration directory and default settings. The
// board is one with the identity EEPROM, since without it queries get no reply at all, and the
// encoder counts as ended, so that no command waits for it.
class TextRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_mkdirs(qel_path("/mnt/apps/configFile"));
    settings_record rec;
    settings_defaults(&rec);
    settings_to_globals(&rec);
    g_board_v2 = 1;
    g_boardSN = 4711;
    snprintf(g_boardID_str, sizeof g_boardID_str, "%s", "BOARD-7");
    global_flag_e = 1;
    slave_pid = -1;
  }
  // The flag is a global that outlives the fixture, so it is put back for tests that expect a
  // board without the EEPROM.
  void TearDown() override { g_board_v2 = 0; }

  // The length is passed along with the text, so a NUL inside it reaches the connection.
  Outcome serve(std::uint8_t code, const std::string& text) {
    ServedRequest r = serve_control_request(msg(code, text.data(), text.size()));
    return Outcome{r.reply, r.restart_flg == 2, r.dynamic_flg == 1};
  }
  Outcome cmd(const std::string& t) { return serve(QEL_RQ_TEXTCMD, t); }
  // The answer text without its header, or "<none>" without a reply and
  // "<bare>" for the bare header.
  std::string query(const std::string& t) {
    std::string r = serve(QEL_RQ_TEXTQUERY, t).reply;
    if (r.empty()) return "<none>";
    EXPECT_EQ(r.substr(0, 3), "qel");
    EXPECT_EQ(static_cast<std::uint8_t>(r[3]), QEL_RS_TEXTQUERY);
    if (r.size() == 4) return "<bare>";
    EXPECT_EQ(r.back(), '\0');
    // Takes off the 4 header bytes and the closing NUL, 5 in all. NULs inside the answer stay,
    // which the binary file case needs.
    return r.substr(4, r.size() - 5);
  }

  qeltest::BoardRoot root_{"qeltext"};
};

TEST(TextConfigPath, OnlyFilesDirectlyInTheConfigurationDirectory) {
  const struct {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"osd.config", "/mnt/apps/configFile/osd.config"},
      {"/mnt/apps/configFile/serial.cfg", "/mnt/apps/configFile/serial.cfg"},
      {"..", nullptr},
      {".", nullptr},
      {"../x", nullptr},
      {"/etc/x", nullptr},
      {"/mnt/apps/configFile/../x", nullptr},
      {"/mnt/apps/configFile/", nullptr},
      {"/mnt/apps/configFile/a/b", nullptr},
      {"sub/x", nullptr},
      {"", nullptr},
      {"..hidden", "/mnt/apps/configFile/..hidden"},
      {"c1login.cfg", "/mnt/apps/configFile/c1login.cfg"},
      // A save's temporary (the start-up removes such files) and the update
      // key's former file are no configuration files.
      {".qeltmp.Ab12Cd", nullptr},
      {"/mnt/apps/configFile/.qeltmp.x", nullptr},
      {"update.key", nullptr},
      {"/mnt/apps/configFile/update.key", nullptr},
      {"update.key.old", "/mnt/apps/configFile/update.key.old"},
  };
  for (const auto& c : cases) {
    char out[512];
    // The result is a board path without the test's root in front, so it can be compared with the
    // table as it stands. Just the exact names "." and ".." are refused for their dots: "..hidden"
    // is an ordinary file name.
    int r = text_config_path(c.name, out, sizeof out);
    EXPECT_EQ(r == 0, c.path != nullptr) << c.name;
    if (c.path && r == 0) { EXPECT_STREQ(out, c.path); }
  }
}

TEST_F(TextRequests, SetConfigFileWritesOnlyInsideTheDirectory) {
  const struct {
    const char* text;
    const char* file;  // written board path, or null
    const char* content;
  } cases[] = {
      {"setconfigfile:filename=osd.config;filecontent=abc", "/mnt/apps/configFile/osd.config", "abc"},
      {"setconfigfile:filename=/mnt/apps/configFile/a.txt;filecontent=x=1\n", "/mnt/apps/configFile/a.txt", "x=1\n"},
      {"setconfigfile:filename=../x;filecontent=abc", nullptr, nullptr},
      {"setconfigfile:filename=/etc/x;filecontent=abc", nullptr, nullptr},
      {"setconfigfile:filecontent=abc", nullptr, nullptr},
      {"setconfigfile:filename=b.txt;", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = cmd(c.text);
    EXPECT_TRUE(o.save) << c.text;  // the settings are saved in every case
    EXPECT_FALSE(o.live) << c.text;
    EXPECT_TRUE(o.reply.empty());
    if (c.file) { EXPECT_EQ(root_.read(c.file), c.content) << c.text; }
  }
  // The parent of the configuration directory exists, so a name with ".." that was let through
  // would have left its file here.
  EXPECT_NE(access(qel_path("/mnt/apps/x").c_str(), F_OK), 0);
  EXPECT_NE(access(qel_path("/etc/x").c_str(), F_OK), 0);
  EXPECT_NE(access(qel_path("/mnt/apps/configFile/b.txt").c_str(), F_OK), 0);
  // A link in the directory is replaced, never followed.
  root_.write("/outside", "keep");
  ASSERT_EQ(symlink(qel_path("/outside").c_str(), qel_path("/mnt/apps/configFile/link").c_str()), 0);
  cmd("setconfigfile:filename=link;filecontent=new");
  EXPECT_EQ(root_.read("/outside"), "keep");
  EXPECT_EQ(root_.read("/mnt/apps/configFile/link"), "new");
  struct stat st;
  // lstat looks at the entry itself. stat would follow a link and report its target, a regular
  // file too, and so hide a link that was still there.
  ASSERT_EQ(lstat(qel_path("/mnt/apps/configFile/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Linux file systems commonly allow 255 bytes in a name. The content carries the length, so a name
// of 256 cut to 255 would show up as the answer "len 255" instead of the empty one.
TEST_F(TextRequests, NamesUpTo255CharactersRoundTrip) {
  for (size_t n = 250; n <= 256; n++) {
    std::string name(n, 'n');
    cmd("setconfigfile:filename=" + name + ";filecontent=len " + std::to_string(n));
    std::string want = n <= 255 ? "sendconfigfile:filecontent=len " + std::to_string(n) : "sendconfigfile:";
    EXPECT_EQ(query("getconfigfile:filename=" + name + ";"), want) << n;
  }
}

TEST_F(TextRequests, TheC1PasswordAndTheUpdateKeyNeverGoOut) {
  Outcome o = cmd("setconfigfile:filename=c1login.cfg;filecontent=# c1 login\nuser=op\npassword=pw42\n");
  EXPECT_TRUE(o.save);
  EXPECT_EQ(root_.read(TEXT_C1_LOGIN_FILE), "# c1 login\nuser=op\npassword=pw42\n");
  // The password is stored with the file and taken out when the file is read. A line goes as a
  // whole, whatever the case of the word and even behind blanks and a comment sign. If nothing is
  // left, the answer is the same as for an empty file.
  const struct {
    const char* content;
    const char* answer;
  } cases[] = {
      {"# c1 login\nuser=op\npassword=pw42\n", "sendconfigfile:filecontent=# c1 login\nuser=op\n"},
      {"user=op\r\nPASSWORD=pw42", "sendconfigfile:filecontent=user=op\r\n"},
      {"password=pw42\n", "sendconfigfile:"},
      {"user=op\n  # old Password: x\npassword=y\nuser=op2\n", "sendconfigfile:filecontent=user=op\nuser=op2\n"},
  };
  for (const auto& c : cases) {
    root_.write(TEXT_C1_LOGIN_FILE, c.content);
    // Both spellings of the name are asked for, so that the full path cannot get round the filter.
    EXPECT_EQ(query("getconfigfile:filename=c1login.cfg;"), c.answer) << c.content;
    EXPECT_EQ(query("getconfigfile:filename=/mnt/apps/configFile/c1login.cfg;"), c.answer) << c.content;
  }
  // Other files keep every byte, a password line included.
  root_.write("/mnt/apps/configFile/notes.txt", "password=in notes\n");
  EXPECT_EQ(query("getconfigfile:filename=notes.txt;"), "sendconfigfile:filecontent=password=in notes\n");
  // The update key where it used to be is neither read nor replaced.
  root_.write("/mnt/apps/configFile/update.key", "old-key\n");
  EXPECT_EQ(query("getconfigfile:filename=update.key;"), "sendconfigfile:");
  cmd("setconfigfile:filename=update.key;filecontent=planted");
  EXPECT_EQ(root_.read("/mnt/apps/configFile/update.key"), "old-key\n");
  // Nor can a file be given a temporary's name, which the start-up removes.
  cmd("setconfigfile:filename=.qeltmp.Ab12Cd;filecontent=x");
  EXPECT_NE(access(qel_path("/mnt/apps/configFile/.qeltmp.Ab12Cd").c_str(), F_OK), 0);
}

// The received text is loaded into the settings first, and the file is then written from them.
// Hence the bit rate shows up both in the global and in the saved file, and after the garbage the
// file still holds 1234.
TEST_F(TextRequests, ReceivedSettingsFileIsTheOneSaved) {
  cmd("setconfigfile:filename=qelcfgEnc.system2;filecontent=<Qelvanta Configure File Ver 2.0>\nvideo_bit_rate=1234\n");
  EXPECT_EQ(g_kbps, 1234);
  std::string saved = root_.read(MASTER_CFG_SYSTEM2);
  EXPECT_NE(saved.find("video_bit_rate=1234"), std::string::npos) << saved;
  // A file that is no settings file leaves the settings as they are.
  cmd("setconfigfile:filename=qelcfgEnc.system2;filecontent=garbage");
  EXPECT_EQ(g_kbps, 1234);
  EXPECT_NE(root_.read(MASTER_CFG_SYSTEM2).find("video_bit_rate=1234"), std::string::npos);
}

TEST_F(TextRequests, GetConfigFileAnswers) {
  root_.write("/mnt/apps/configFile/empty", "");
  root_.write("/mnt/apps/configFile/bin", std::string("a\0b", 3));
  // The largest content that fits: the answer size less the text before it and less the closing
  // NUL. One byte more gets the empty answer, not a cut file.
  const size_t fits = TEXT_ANSWER_SIZE - strlen("sendconfigfile:filecontent=") - 1;
  root_.write("/mnt/apps/configFile/fits", std::string(fits, 'f'));
  root_.write("/mnt/apps/configFile/big", std::string(fits + 1, 'g'));
  root_.write("/outside", "secret");
  symlink(qel_path("/outside").c_str(), qel_path("/mnt/apps/configFile/link").c_str());
  const struct {
    const char* text;
    // A string with its own length, since the binary answer has a NUL inside: 27 characters of
    // prefix and 3 of content make 30.
    std::string answer;
  } cases[] = {
      {"getconfigfile:filename=empty;", "sendconfigfile:"},
      {"getconfigfile:filename=missing;", "sendconfigfile:"},
      {"getconfigfile:filename=bin;", std::string("sendconfigfile:filecontent=a\0b", 30)},
      {"getconfigfile:filename=fits;", "sendconfigfile:filecontent=" + std::string(fits, 'f')},
      {"getconfigfile:filename=big;", "sendconfigfile:"},
      {"getconfigfile:filename=../../../outside;", "sendconfigfile:"},
      {"getconfigfile:filename=link;", "sendconfigfile:"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.text), c.answer) << c.text;
}

// getunique answers just the keys it was asked for, and the last one needs no semicolon. A command
// is recognised by how the text begins: words after getedidlock do no harm, while a blank before
// it makes it unknown.
TEST_F(TextRequests, QueriesAndTheirAnswers) {
  const struct {
    const char* text;
    const char* answer;
  } cases[] = {
      {"getunique:SN=;ID=;", "sendunique:SN=4711;ID=BOARD-7;"},
      {"getunique:", "sendunique:"},
      {"getunique:ID=", "sendunique:ID=BOARD-7;"},
      {"getedidlock", "sendedidlock:0;"},
      {"getedidlock and more", "sendedidlock:0;"},
      {" getedidlock", "<bare>"},
      {"nothing", "<bare>"},
      {"", "<bare>"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.text), c.answer) << c.text;
  // A text ends at its first NUL.
  EXPECT_EQ(query(std::string("getunique:\0SN=", 14)), "sendunique:");
  // A board without the identity EEPROM answers nothing.
  g_board_v2 = 0;
  // Known and unknown queries alike get no reply here, not even the bare header that an unknown
  // one gets on a board with the EEPROM.
  for (const char* t : {"getunique:SN=;", "getedidlock", "nothing", "getedidinfo", "clearedid:"})
    EXPECT_EQ(query(t), "<none>") << t;
}

TEST_F(TextRequests, EdidLockCommands) {
  Outcome o = cmd("lockedid:");
  EXPECT_EQ(g_edidlock, 1);
  EXPECT_TRUE(o.save);
  EXPECT_TRUE(o.live);
  EXPECT_EQ(query("getedidlock"), "sendedidlock:1;");
  o = cmd("unlockedid:");
  EXPECT_EQ(g_edidlock, 0);
  EXPECT_TRUE(o.save && o.live);
  // The lock is off at this point, so a command wrongly accepted despite its leading blank would
  // show as 1.
  o = cmd(" lockedid:");
  EXPECT_EQ(g_edidlock, 0);
  EXPECT_FALSE(o.save);
}

TEST_F(TextRequests, FormatWaitsForTheEncoderAndRebootsWithoutSignallingPidZero) {
  // The encoder is believed to run but its pid is unknown: nothing is
  // signalled (not the process group); the wait ends once the end is seen.
  global_flag_e = 0;
  slave_pid = 0;
  // Plays the encoder's end and has to run beside the command, which waits for the flag. It sets
  // the flag once the format file exists, so the file must be written before the wait begins.
  std::thread ender([this] {
    // The time limit keeps a failure from hanging the test: without the file the flag is still set
    // after 10 seconds and the checks below report it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(qel_path(FORMAT_CONF_FILE).c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    global_flag_e = 1;
  });
  cmd("setformat:");
  ender.join();
  EXPECT_EQ(root_.read(FORMAT_CONF_FILE), "format file");
  // The reboot is looked for as an entry in a log under the test's root.
  EXPECT_NE(root_.read("/sim/actions.log").find("reboot -f"), std::string::npos);
}

}  // namespace
