// The update package installer, fed through a pipe the way the serial port
// delivers a package, on a temporary board root with the simulated MTD.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/qel_path.h"
#include "master/update_qelu.h"
#include "support/temp_dir.h"

namespace {
using Bytes = std::vector<uint8_t>;
// package() signs with this text alone, while SetUp writes it to update.key with a newline after
// it.
const char kKey[] = "test-update-key";

// Stores v low byte first, so 0x20000 becomes 00 00 02 00. The caller must have sized b to at
// least at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Flash {
  uint16_t block = 0, jump = 0;
  uint32_t offset = 0;
  int32_t write_size = 0;
};

// Builds one record: magic in bytes 0 to 3, data length at 8, type at 16, name at 20, data from
// 276, or from 292 when the 16 flash bytes come between. The length at 8 counts the data alone, so
// a 1000-byte flash image gives 1000 there in a record of 1292 bytes.
Bytes record(int type, const std::string& name, const Bytes& data, const Flash* flash = nullptr) {
  size_t extra = flash ? 16 : 0;
  Bytes r(276 + extra + data.size(), 0);
  r[0] = 'q', r[1] = 'e', r[2] = 'l', r[3] = 0xE7;
  put32(r, 8, static_cast<uint32_t>(data.size()));
  put32(r, 16, static_cast<uint32_t>(type));
  // At most 255 name bytes are copied from 20 on, which leaves byte 275 zero as the terminator
  // even for the longest name.
  memcpy(&r[20], name.data(), std::min<size_t>(name.size(), 255));
  if (flash) {
    put32(r, 276, static_cast<uint32_t>(data.size()));
    r[280] = static_cast<uint8_t>(flash->block), r[281] = static_cast<uint8_t>(flash->block >> 8);
    r[282] = static_cast<uint8_t>(flash->jump), r[283] = static_cast<uint8_t>(flash->jump >> 8);
    put32(r, 284, flash->offset);
    put32(r, 288, static_cast<uint32_t>(flash->write_size));
  }
  std::copy(data.begin(), data.end(), r.begin() + 276 + extra);
  return r;
}

// Lays out a header followed by the records back to back. After 44 fixed bytes come a table of
// offsets and a table of lengths with `files` slots each: 44 + 2 * 4 * 16 + 32 = 204 for the old
// form, 44 + 2 * 4 * 128 + 32 = 1100 for the new. More records than slots would write offsets into
// the length table.
Bytes package(const std::vector<Bytes>& records, int board = -1, bool old = false, bool sign = true) {
  size_t hsize = old ? 204 : 1100;
  int files = old ? 16 : 128;
  Bytes p(hsize, 0);
  put32(p, 0, static_cast<uint32_t>(hsize));
  const char* name = old ? "qel_updatefile" : "qel_update2file";
  memcpy(&p[4], name, strlen(name));
  put32(p, 36, static_cast<uint32_t>(board));
  put32(p, 40, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    // p.size() is the record's start only until the insert below, so the tables are filled first.
    // In the new form a first record of 5276 bytes sits at 1100 and the second at 6376.
    put32(p, 44 + 4 * i, static_cast<uint32_t>(p.size()));
    put32(p, 44 + 4 * files + 4 * i, static_cast<uint32_t>(records[i].size()));
    p.insert(p.end(), records[i].begin(), records[i].end());
  }
  // Signing comes last because it must see the finished tables and data.
  if (sign) {
    EXPECT_EQ(qelu_sign_package(p.data(), p.size(), reinterpret_cast<const uint8_t*>(kKey), strlen(kKey)), 0);
  }
  return p;
}

// Steps by 7 modulo 256, so a lost byte shows, and different seeds tell payloads apart: seed 1
// gives 1, 8, 15.
Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class UpdateInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QEL_UPDATE_READ_TIMEOUT_MS", "300", 1);
    qel_mkdirs(qel_path("/mnt/apps/configFile"));
    qel_mkdirs(qel_path("/mnt/keys"));
    std::ofstream(qel_path(QELU_KEY_FILE)) << kKey << "\n";
  }
  // Sends the package through a pipe: the first `given` bytes as the
  // caller's already-received bytes, the rest from the pipe; keep_open
  // leaves the sender silent instead of closing after `sent` bytes.
  int install(const Bytes& pkg, int board = 3, size_t given = 4, size_t sent = SIZE_MAX, bool keep_open = false) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    given = std::min(given, pkg.size());
    sent = std::min(sent, pkg.size());
    std::thread writer([&] {
      for (size_t at = given; at < sent;) {
        ssize_t n = write(fds[1], pkg.data() + at, sent - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (!keep_open) close(fds[1]);
    });
    int rc = doUpdateQelu(fds[0], pkg.data(), static_cast<int>(given), board);
    close(fds[0]);
    writer.join();
    if (keep_open) close(fds[1]);
    return rc;
  }
  qeltest::BoardRoot root_{"qel-update"};
};

TEST_F(UpdateInstaller, ProgramsArePlacedWithOwnerExecuteAndDirectoriesCreated) {
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "old header" : "new header");
    Bytes a = filled(5000, 1), b = filled(70000, 2);
    Bytes pkg = package({record(4, "/mnt/apps/x/run", a), record(4, "/mnt/apps/y/z/tool", b)}, -1, old);
    // The split points fall inside both headers (4, 100), exactly at the end of the old header
    // (204) and beyond either header in the first record (1500).
    for (size_t given : {size_t{4}, size_t{100}, size_t{204}, size_t{1500}}) {
      EXPECT_EQ(install(pkg, 3, given), 0);
      EXPECT_EQ(slurp(qel_path("/mnt/apps/x/run")), std::string(a.begin(), a.end()));
      EXPECT_EQ(slurp(qel_path("/mnt/apps/y/z/tool")), std::string(b.begin(), b.end()));
      struct stat st {};
      ASSERT_EQ(stat(qel_path("/mnt/apps/x/run").c_str(), &st), 0);
      // Owner execute is the only bit set, so the slurp calls above can read the file only under a
      // user that bypasses permissions, such as root.
      EXPECT_EQ(st.st_mode & 07777, 0100u);
      std::filesystem::remove_all(qel_path("/mnt/apps/x"));
      std::filesystem::remove_all(qel_path("/mnt/apps/y"));
    }
  }
  // Nothing is left behind in /tmp.
  EXPECT_TRUE(std::filesystem::is_empty(qel_path("/tmp")));
}

TEST_F(UpdateInstaller, PackageForAnotherBoardReceivesOnlyTheHeader) {
  Bytes pkg = package({record(4, "/mnt/apps/run", filled(100, 3))}, 7);
  EXPECT_EQ(install(pkg, 3), QELU_ERR_BOARD);
  EXPECT_NE(access(qel_path("/mnt/apps/run").c_str(), F_OK), 0);
}

TEST_F(UpdateInstaller, RefusedPackagesInstallNothing) {
  Bytes good = package({record(4, "/mnt/apps/run", filled(3000, 4))});
  Bytes bad_mac = good;
  bad_mac.back() ^= 1;
  Bytes unsigned_pkg = package({record(4, "/mnt/apps/run", filled(3000, 4))}, -1, false, false);
  Bytes outside = good;
  put32(outside, 44, 1000);  // first record starts inside the header
  Bytes bad_name = good;
  memcpy(&bad_name[4], "qel_update3file", 15);
  struct Case {
    const char* what;
    const Bytes* pkg;
    size_t sent;
    bool keep_open;
    int want;
  } cases[] = {
      {"wrong MAC", &bad_mac, SIZE_MAX, false, QELU_ERR_AUTH},
      {"no MAC", &unsigned_pkg, SIZE_MAX, false, QELU_ERR_AUTH},
      {"record outside the package", &outside, SIZE_MAX, false, QELU_ERR_HEADER},
      {"unknown header", &bad_name, SIZE_MAX, false, QELU_ERR_HEADER},
      {"sender closes early", &good, good.size() - 10, false, QELU_ERR_BODY},
      {"sender stalls", &good, good.size() - 10, true, QELU_ERR_BODY},
      {"header cut short", &good, 150, false, QELU_ERR_HEADER_OLD_RECV},
      {"new header cut short", &good, 600, false, QELU_ERR_HEADER_RECV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(install(*c.pkg, 3, 4, c.sent, c.keep_open), c.want);
    EXPECT_NE(access(qel_path("/mnt/apps/run").c_str(), F_OK), 0);
  }
  unlink(qel_path(QELU_KEY_FILE).c_str());
  EXPECT_EQ(install(good), QELU_ERR_AUTH);
  EXPECT_NE(access(qel_path("/mnt/apps/run").c_str(), F_OK), 0);
}

TEST_F(UpdateInstaller, AKeyLeftInTheConfigurationDirectoryServesOnlyWhileItsOwnPlaceHasNone) {
  Bytes pkg = package({record(4, "/mnt/apps/run", filled(100, 9))});
  // A board set up before the key had a directory of its own.
  unlink(qel_path(QELU_KEY_FILE).c_str());
  std::ofstream(qel_path(QELU_KEY_FILE_OLD)) << kKey << "\n";
  EXPECT_EQ(install(pkg), 0);
  EXPECT_EQ(slurp(qel_path("/mnt/apps/run")).size(), 100u);
  unlink(qel_path("/mnt/apps/run").c_str());
  // Once its own place holds a key, that one alone counts.
  std::ofstream(qel_path(QELU_KEY_FILE)) << "another-key\n";
  EXPECT_EQ(install(pkg), QELU_ERR_AUTH);
  EXPECT_NE(access(qel_path("/mnt/apps/run").c_str(), F_OK), 0);
}

TEST_F(UpdateInstaller, BadRecordsFailAloneAndTheRestIsInstalled) {
  Bytes short_rec = record(4, "/mnt/apps/a", {});
  short_rec.resize(275);
  Bytes wrong_len = record(4, "/mnt/apps/b", filled(10, 5));
  put32(wrong_len, 8, 11);
  std::vector<std::pair<Bytes, int>> recs = {
      {short_rec, -2},
      {[] { Bytes r = record(4, "/mnt/apps/c", filled(10, 5)); r[3] = 0xE8; return r; }(), -3},
      {wrong_len, -4},
      {record(4, "/mnt/../etc/passwd", filled(10, 6)), -9},
      {record(4, "/etc/passwd", filled(10, 6)), -9},
      {record(4, "/mnt/apps/./run", filled(10, 6)), -9},
      {record(5, "/mnt/../../victim", {}), -9},
      {record(5, "/mnt/apps/missing", {}), -5},
      {record(77, "/mnt/apps/d", filled(10, 7)), -7},
      {record(4, "/mnt/apps/good", filled(10, 8)), 0},
  };
  std::vector<Bytes> only;
  for (auto& r : recs) only.push_back(r.first);
  EXPECT_EQ(install(package(only)), QELU_ERR_RECORD);
  EXPECT_EQ(slurp(qel_path("/mnt/apps/good")).size(), 10u);
  EXPECT_NE(access(qel_path("/etc/passwd").c_str(), F_OK), 0);
  // The package result is one code for all ten records, so each is run again by itself to see its
  // own code.
  for (auto& r : recs) EXPECT_EQ(signalFileUpdate(r.first.data(), static_cast<int>(r.first.size())), r.second);
}

TEST_F(UpdateInstaller, ReplacesDeletesAndLeavesImagesInTmp) {
  qel_mkdirs(qel_path("/mnt/apps"));
  std::ofstream(qel_path("/mnt/apps/run")) << "old program";
  std::ofstream(qel_path("/mnt/apps/gone")) << "x";
  Bytes prog = filled(2000, 9), kernel = filled(4096, 10);
  // Type 4 replaces the existing program, type 5 deletes, and type 259 ends up in /tmp. The
  // .tar.gz entry succeeds without a file appearing under its own name.
  EXPECT_EQ(install(package({record(4, "/mnt/apps/run", prog), record(5, "/mnt/apps/gone", {}),
                             record(259, "kernel", kernel), record(4, "/mnt/apps/pack.tar.gz", filled(10, 1))})),
            0);
  EXPECT_EQ(slurp(qel_path("/mnt/apps/run")), std::string(prog.begin(), prog.end()));
  EXPECT_NE(access(qel_path("/mnt/apps/gone").c_str(), F_OK), 0);
  EXPECT_NE(access(qel_path("/mnt/apps/pack.tar.gz").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(qel_path("/tmp/kernel.image")), std::string(kernel.begin(), kernel.end()));
}

TEST_F(UpdateInstaller, FlashWritesEraseAlignPadAndSpanDevices) {
  qel_mkdirs(qel_path("/sim"));
  std::ofstream(qel_path("/sim/mtd1.size")) << "0x40000";
  // Device 1 holds zeros: a write without its erase would come out as zeros.
  {
    std::ofstream z(qel_path("/sim/mtd1"), std::ios::binary);
    std::string zeros(0x40000, '\0');
    z << zeros;
  }
  Bytes img = filled(1000, 11);
  Flash f{1, 0, 0x20000, 1000};
  EXPECT_EQ(install(package({record(512, "/mnt/apps/boot.img", img, &f)})), 0);
  std::string dev = slurp(qel_path("/sim/mtd1"));
  ASSERT_EQ(dev.size(), 0x40000u);
  EXPECT_EQ(dev.substr(0x20000, 1000), std::string(img.begin(), img.end()));
  EXPECT_EQ(dev.substr(0x20000 + 1000, 0x20000 - 1000), std::string(0x20000 - 1000, '\xFF'));  // padded, erased
  EXPECT_EQ(dev.substr(0, 0x20000), std::string(0x20000, '\0'));  // outside the erase: untouched
  EXPECT_NE(access(qel_path("/tmp/boot.img").c_str(), F_OK), 0);

  // Misaligned offset: error 3, the record fails with -23.
  Flash bad{1, 0, 0x30000, 1000};
  // Offset 0x30000 is in the middle of a 0x20000 erase block. Calling signalFileUpdate directly
  // gives the record's own code, which install() would reduce to QELU_ERR_RECORD.
  Bytes r = record(512, "/mnt/apps/boot.img", img, &bad);
  EXPECT_EQ(signalFileUpdate(r.data(), static_cast<int>(r.size())), -23);
  // Offset past the end without jumping: error 4.
  Flash past{1, 0, 0x40000, 1000};
  r = record(512, "/mnt/apps/boot.img", img, &past);
  EXPECT_EQ(signalFileUpdate(r.data(), static_cast<int>(r.size())), -23);

  // An image larger than the room goes on at the start of the next device.
  std::ofstream(qel_path("/sim/mtd2.size")) << "0x40000";
  // From 0x20000 device 1 has room for 0x20000 bytes, so the remaining 0x10000 go to device 2.
  Bytes big = filled(0x30000, 12);
  Flash span{1, 1, 0x20000, 0x30000};
  r = record(512, "/mnt/apps/big.img", big, &span);
  EXPECT_EQ(signalFileUpdate(r.data(), static_cast<int>(r.size())), 0);
  EXPECT_EQ(slurp(qel_path("/sim/mtd1")).substr(0x20000), std::string(big.begin(), big.begin() + 0x20000));
  EXPECT_EQ(slurp(qel_path("/sim/mtd2")).substr(0, 0x10000), std::string(big.begin() + 0x20000, big.end()));
  // An offset past the first device with jumping lands in the next device.
  Flash jump{1, 1, 0x60000, 1000};
  // 0x60000 less the 0x40000 of device 1 leaves offset 0x20000 in device 2.
  r = record(512, "/mnt/apps/boot.img", img, &jump);
  EXPECT_EQ(signalFileUpdate(r.data(), static_cast<int>(r.size())), 0);
  EXPECT_EQ(slurp(qel_path("/sim/mtd2")).substr(0x20000, 1000), std::string(img.begin(), img.end()));
}
}  // namespace
