// The serial pass-through against a pseudo-terminal standing in for the
// board's serial port: a client sends QEL_RQ_SETSERIALDATA messages over TCP
// and the test reads what comes out of the other end of the terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/msghead.h"
#include "common/qel_path.h"
#include "master/serial_passthrough.h"
#include "support/temp_dir.h"

namespace {
std::vector<uint8_t> message(int32_t data_len, uint32_t baud, const std::string& data, size_t total = SERIAL_MSG_MIN) {
  std::vector<uint8_t> m(total, 0);
  memcpy(m.data(), "qel", 3);
  m[3] = QEL_RQ_SETSERIALDATA;
  serialdata sd{};
  sd.size = sizeof sd;
  sd.data_len = data_len;
  sd.baudrate = baud;
  memcpy(sd.data, data.data(), std::min(data.size(), sizeof sd.data));
  memcpy(m.data() + 4, &sd, std::min(sizeof sd, total - 4));
  return m;
}

class SerialPassThrough : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new qeltest::BoardRoot("qel-serial");
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    qel_mkdirs(qel_path("/dev/tts"));
    qel_mkdirs(qel_path("/mnt/apps/configFile"));
    ASSERT_EQ(symlink(name, qel_path("/dev/tts/1").c_str()), 0);
    serial_listen_port = 0;
    static int board = 3;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, serialThrFxn, &board), 0);
    for (int i = 0; i < 500 && serial_bound_port == 0; ++i) usleep(10000);
    ASSERT_NE(serial_bound_port.load(), 0);
  }
  static void TearDownTestSuite() {
    // The service thread waits in accept until the program ends; it
    // touches the root only when a client connects.
    delete root_;
    root_ = nullptr;
  }

  static void send_message(const std::vector<uint8_t>& m) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(serial_bound_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(s, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    // The service closes the connection once it has handled the message.
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    close(s);
  }
  // Reads n bytes from the terminal's other end (with a generous deadline).
  static std::string read_port(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[2048];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  static speed_t port_speed() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return cfgetospeed(&t);
  }
  static void set_cfg(uint32_t baud) {
    scfg c{};
    c.protocol = 1;
    c.const_baudrate = baud;
    std::ofstream(qel_path("/mnt/apps/configFile/serial.cfg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(&c), sizeof c);
    serial_flg = 1;
  }
  static qeltest::BoardRoot* root_;
  static int master_, slave_;
};
qeltest::BoardRoot* SerialPassThrough::root_ = nullptr;
int SerialPassThrough::master_ = -1;
int SerialPassThrough::slave_ = -1;

TEST_F(SerialPassThrough, DataGoesOutAtTheFixedOrTheRequestedRate) {
  struct Case {
    uint32_t cfg_baud, msg_baud;
    speed_t want;
  } cases[] = {
      {9600, 115200, B9600}, {0, 4800, B4800}, {0, 14400, B115200}, {0, 0, B115200}, {0, 57600, B57600},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg_baud);
    set_cfg(c.cfg_baud);
    // The file is read again before the thread waits for a connection, so
    // the change applies at the latest to the second message after it.
    for (int round = 0; round < 2; ++round) {
      std::string data = "case " + std::to_string(i++) + " data\n";
      send_message(message(static_cast<int32_t>(data.size()), c.msg_baud, data));
      EXPECT_EQ(read_port(data.size()), data);
    }
    EXPECT_EQ(port_speed(), c.want);
  }
}

TEST_F(SerialPassThrough, MalformedMessagesWriteNothing) {
  set_cfg(0);
  std::vector<uint8_t> wrong_magic = message(5, 0, "magic");
  wrong_magic[0] = 'Q';
  std::vector<uint8_t> other_code = message(5, 0, "other");
  other_code[3] = QEL_RQ_SETSERIAL;
  const std::vector<uint8_t> bad[] = {
      message(5, 0, "short", SERIAL_MSG_MIN - 1), wrong_magic, other_code,
      message(-1, 0, "negative"), message(SERIALDATA_MAX + 1, 0, "toolong"), message(0, 0, ""),
  };
  for (const auto& m : bad) send_message(m);
  // The next valid message's data is the first thing that comes out; a
  // message of 1072 bytes is accepted and its extra bytes ignored.
  std::string full(SERIALDATA_MAX, 'x');
  send_message(message(SERIALDATA_MAX, 0, full, SERIAL_MSG_MAX));
  EXPECT_EQ(read_port(SERIALDATA_MAX), full);
}
}  // namespace
