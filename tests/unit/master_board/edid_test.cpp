// EDID EEPROM access on the simulated board: return codes over injected
// faults, the GPIO line sequences in the board's GPIO log, the images
// against their golden files and their checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim_root.h"
#include "master/edid.h"

namespace {
// The simulated EEPROM contents live in these files. Board type 3 reaches its EEPROM through
// /dev/i2c/0, which is backed by the first file, while board type 11 uses the second file
// directly. Tests change or remove the files to set up blank, short or absent EEPROMs.
const char* kInput = "/sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom";
const char* kInput8107 = "/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0050/eeprom";

// The length is passed explicitly because the images contain zero bytes, which would end a C
// string early.
std::string bytes(const uint8_t* p, size_t n = EDID_SIZE) { return std::string(reinterpret_cast<const char*>(p), n); }

// Every test starts with an EEPROM full of 0xFF, so bytes that were never written can be told from
// written zeros.
class Edid : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    write(kInput, std::string(256, '\xFF'));
  }
  // The GPIO sets logged since the last call, as "pin=value" words.
  std::string gpio_log() {
    std::istringstream in(read("/sim/gpio.log"));
    std::string out, line;
    size_t n = 0;
    while (std::getline(in, line)) {
      // The log file only grows and is read from the start on each call, so the lines already
      // reported are skipped by number.
      if (n++ < seen_) continue;
      long long t;
      unsigned pin, v;
      // The timestamp is parsed but dropped, which leaves only the order and the values to
      // compare.
      if (sscanf(line.c_str(), "%lld %u %u", &t, &pin, &v) == 3) out += std::to_string(pin) + "=" + std::to_string(v) + " ";
    }
    seen_ = n;
    return out;
  }
  size_t seen_ = 0;
};

TEST_F(Edid, WriteReadClearWithTheirLines) {
  uint8_t buf[EDID_SIZE];
  EXPECT_EQ(getEdid(3, buf, 1), -6) << "a blank EEPROM has no header";
  // The buffer is filled even though the missing header makes the call fail.
  EXPECT_EQ(bytes(buf), std::string(256, '\xFF'));
  EXPECT_EQ(gpio_log(), "82=1 82=0 ");

  EXPECT_EQ(setEdid(3, 0, edid_vga_1024x768, "QEL_VGA_1024X768.BIN", 0), 0);
  EXPECT_EQ(gpio_log(), "82=1 44=1 82=0 44=0 ");
  EXPECT_EQ(read(kInput), bytes(edid_vga_1024x768));
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(getEdid(3, buf, 1), 0);
  EXPECT_EQ(bytes(buf), bytes(edid_vga_1024x768));
  // The result is ignored on purpose: the call moves past the lines of the read, so the next
  // comparison starts fresh.
  gpio_log();

  EXPECT_EQ(setEdid(3, 0, edid_null, "", 0), 0);
  EXPECT_EQ(read(kInput), std::string(256, '\0'));
  // The cleared EEPROM has no header either, and a null buffer is accepted when only the code
  // matters.
  EXPECT_EQ(getEdid(3, nullptr, 1), -6);
  gpio_log();

  // The monitor on the loop-through output answers at the same address
  // once the lines route it.
  write("/sim/monitor_edid", bytes(edid_dvi_720p));
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(getEdidFromPeriph(3, buf, 1), 0);
  EXPECT_EQ(bytes(buf), bytes(edid_dvi_720p));
  EXPECT_EQ(gpio_log(), "82=0 44=1 45=1 82=0 44=0 45=0 ");
}

TEST_F(Edid, AFailedByteFailsTheWriteAndTheOthersAreWritten) {
  faults("i2c /dev/i2c/0@0x50:0x10 EIO 1\n");
  EXPECT_EQ(setEdid(3, 0, edid_dvi_1024x768, "", 0), -7);
  std::string want = bytes(edid_dvi_1024x768);
  // Byte 0x10 keeps the 0xFF from SetUp, while the bytes after it carry the new image, so the
  // write went on past the failure.
  want[0x10] = '\xFF';
  EXPECT_EQ(read(kInput), want);
  EXPECT_EQ(gpio_log(), "82=1 44=1 82=0 44=0 ") << "lines released after the failure";
}

// One fault with the code each of the three calls returns for it; the same cause has a different
// number in each call.
struct FaultCase {
  const char* fault;
  int get, periph, set;
};

TEST_F(Edid, CodesOverFaults) {
  write("/sim/monitor_edid", bytes(edid_dvi_720p));
  const FaultCase cases[] = {
      {"open /dev/dm365_gpio ENODEV", -1, -3, -8},
      {"open /dev/i2c/0 ENODEV", -2, -1, -6},
      {"i2c /dev/i2c/0@0x50:0x05 EIO", -3, -2, -7},
  };
  for (const FaultCase& c : cases) {
    faults(std::string(c.fault) + "\n");
    EXPECT_EQ(getEdid(3, nullptr, 0), c.get) << c.fault;
    EXPECT_EQ(getEdidFromPeriph(3, nullptr, 0), c.periph) << c.fault;
    EXPECT_EQ(setEdid(3, 0, edid_vga_1024x768, "", 0), c.set) << c.fault;
  }
  // The faults are cleared first, so the next failure can only come from the removed EEPROM file.
  faults("");
  std::remove((root_ + kInput).c_str());
  EXPECT_EQ(getEdid(3, nullptr, 0), -3) << "no EEPROM answers";
  // A last argument of 1 takes the image from the named file, so a missing file fails. With 0 the
  // name does not matter and the array is written.
  EXPECT_EQ(setEdid(3, 0, edid_dvi_720p, "/nonexistent", 1), -2);
}

TEST_F(Edid, Dm8107Board) {
  set_board(11);
  EXPECT_EQ(getEdid(11, nullptr, 0), -4) << "no sysfs file";
  EXPECT_EQ(setEdid(11, 0, edid_hdmi_720p, "", 0), -1);
  write(kInput8107, std::string(100, '\0'));
  EXPECT_EQ(getEdid(11, nullptr, 0), -5) << "a short read";
  write(kInput8107, std::string(256, '\xFF'));
  // Drops whatever the refused calls above logged, so that only the successful write is compared.
  gpio_log();
  EXPECT_EQ(setEdid(11, 0, edid_hdmi_720p, "", 0), 0);
  EXPECT_EQ(gpio_log(), "49=1 3=1 49=0 3=0 ");
  EXPECT_EQ(read(kInput8107), bytes(edid_hdmi_720p));
  EXPECT_EQ(getEdid(11, nullptr, 0), 0);
  EXPECT_EQ(gpio_log(), "49=1 49=0 ");
  EXPECT_EQ(getEdidFromPeriph(11, nullptr, 0), -2) << "no monitor on bus 4";
  write("/sim/monitor_edid", bytes(edid_vga_1024x768));
  uint8_t buf[EDID_SIZE];
  EXPECT_EQ(getEdidFromPeriph(11, buf, 1), 0);
  EXPECT_EQ(bytes(buf), bytes(edid_vga_1024x768));
  EXPECT_EQ(gpio_log(), "") << "no lines on the DM8107 board";
}

TEST(EdidImages, GoldenFilesAndChecksums) {
  for (const char* const* n = edid_image_names; *n; n++) {
    const uint8_t* img = edid_image(*n);
    ASSERT_NE(img, nullptr) << *n;
    if (strcmp(*n, "edid_null") == 0) {
      EXPECT_EQ(bytes(img), std::string(256, '\0'));
      continue;
    }
    // Byte 126 holds the number of extension blocks after the first. Every 128-byte block, the
    // first included, must add up to 0 modulo 256.
    for (int b = 0; b <= img[126]; b++) {
      unsigned sum = 0;
      for (int i = 0; i < 128; i++) sum += img[b * 128 + i];
      EXPECT_EQ(sum % 256, 0u) << *n << " block " << b;
    }
    // Without an extension the second half of the 256 bytes must be zero.
    if (img[126] == 0) {
      EXPECT_EQ(bytes(img + 128, 128), std::string(128, '\0')) << *n;
    }
    std::ifstream f(std::string(QEL_TEST_SOURCE_DIR) + "/tests/fixtures/edid/" + *n + ".bin", std::ios::binary);
    if (!f) continue;  // golden files exist for the images the system writes
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), bytes(img)) << *n;
  }
  EXPECT_EQ(edid_image("edid_none"), nullptr);
}
}  // namespace
