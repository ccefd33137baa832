// What a control connection leaves for the main loop once it is closed, and
// the reply framing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/qel_path.h"
#include "master/dialog.h"
#include "master/settings.h"
#include "support/temp_dir.h"

namespace {

// Runs dialog_after_close on hand-filled requests in a temporary board root and compares the main
// loop's flags and the saved file with a table, then checks the bytes of replies sent through a
// socket pair. The counters are new in each row, so a raised flag comes from that row's call.
TEST(DialogAfterClose, FlagsForTheMainLoop) {
  qeltest::BoardRoot root("qeldialog");
  qel_mkdirs(qel_path("/mnt/apps/configFile"));
  // A live change also sets the restart flag to 2; dynamic 1 with needed 0 tells it from a change
  // that needs a restart.
  const struct {
    const char* what;
    bool save, live, network;
    int restart_flg, dynamic_flg, restart_needed;
    bool saved;
  } cases[] = {
      {"nothing changed", false, false, false, 0, 0, 0, false},
      {"a change that needs a restart", true, false, false, 2, 0, 1, true},
      {"a change applied live", true, true, false, 2, 1, 0, true},
      {"network settings", false, false, true, 2, 0, 1, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> net{0}, restart{0}, serial{0}, connect{0}, dynamic{0}, needed{0};
    int save_status = 0;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    DialogArgs args{-1, &net, &restart, &serial, &connect, &dynamic, &save_status, &m, &needed};
    DialogRequest rq{};
    rq.args = &args;
    rq.save = c.save;
    rq.live = c.live;
    rq.network = c.network;
    // The rows before the last one save this file; left in place, it would fail the last row,
    // which expects none.
    unlink(qel_path(MASTER_CFG_SYSTEM2).c_str());
    dialog_after_close(&rq);
    EXPECT_EQ(restart, c.restart_flg) << c.what;
    EXPECT_EQ(dynamic, c.dynamic_flg) << c.what;
    EXPECT_EQ(needed, c.restart_needed) << c.what;
    EXPECT_EQ(access(qel_path(MASTER_CFG_SYSTEM2).c_str(), F_OK) == 0, c.saved) << c.what;
  }
}

TEST(DialogReply, CodeAndBodyInOneMessage) {
  const struct {
    // The answer code is the request plus one, 0x51 giving 0x52, but 0xFF stays 0xFF.
    std::uint8_t rq, rs;
  } codes[] = {{0x51, 0x52}, {0xE5, 0xE6}, {0xFF, 0xFF}};
  for (const auto& c : codes) {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv of 3 + 1 + 3 = 7 bytes shows a single
    // message.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(dialog_reply(sv[0], c.rq, "abc", 3), 7);
    unsigned char buf[16];
    ASSERT_EQ(recv(sv[1], buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "qel");
    EXPECT_EQ(buf[3], c.rs);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 4, 3), "abc");
    close(sv[0]);
    close(sv[1]);
  }
}

}  // namespace
