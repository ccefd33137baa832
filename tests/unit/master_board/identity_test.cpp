// Identity EEPROM records, the serial-number writes and their refusals, the
// text helpers, and the provisioning answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/sim_root.h"
#include "master/identity.h"
#include "master/provision.h"

namespace {
// The identity record sits in this EEPROM file as text that starts with [unique], with ### closing
// the serial and MAC fields. _set_uniquedata writes it and get_unique_info reads it back, while
// g_boardSN and g_boardID_str hold the values in memory. The tests check the file and the globals
// together, because a refused text must change neither.
const char* kEeprom = "/sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom";

class Identity : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    write(kEeprom, std::string(256, '\xFF'));
    // The globals outlive a test, so they are reset here to keep one test's serial from reaching
    // the next.
    g_boardSN = 0;
    memset(g_boardID_str, 0, sizeof g_boardID_str);
  }
  std::string record() {
    std::string r = read(kEeprom);
    // Without a zero byte find returns npos, and substr then yields the whole content.
    return r.substr(0, r.find('\0'));
  }
};

TEST_F(Identity, SerialWritesAndRefusals) {
  // The return value counts the fields found for the outputs that were asked for, and null outputs
  // are accepted.
  EXPECT_EQ(get_unique_info(nullptr, nullptr, 0, nullptr, 0, 3), 0) << "a blank EEPROM holds no record";
  struct Case {
    const char* text;
    int result;
  };
  // A serial that is too small, negative, malformed or too large gives -1. A text without a usable
  // serial, including SN=0, gives 1.
  const Case refused[] = {
      {"SN=99;", -1}, {"SN=-5;", -1}, {"SN=12a;", -1}, {"SN=99999999999;", -1},
      {"SN=0;", 1},   {"SN=;", 1},    {"ID=abc;", 1},  {"nothing", 1},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(_set_uniquedata(c.text), c.result) << c.text;
    EXPECT_EQ(read(kEeprom), std::string(256, '\xFF')) << c.text;
    EXPECT_EQ(g_boardSN, 0) << c.text;
  }

  EXPECT_EQ(_set_uniquedata("SN=12345;"), 0);
  // The last four MAC bytes are the serial plus 22361223: 12345 + 22361223 = 22373568 =
  // 0x015564c0. The first two are always 02-51.
  EXPECT_EQ(record(), "[unique]SN=12345###MAC=02-51-01-55-64-c0###");
  EXPECT_EQ(read(kEeprom).size(), 256u);
  // The rest of the EEPROM is zeroed, so no old bytes follow the record.
  EXPECT_EQ(read(kEeprom).substr(record().size()), std::string(256 - record().size(), '\0'));
  EXPECT_EQ(g_boardSN, 12345);

  // With a serial stored: the same serial with an ID sets the ID; anything
  // else is ignored.
  EXPECT_EQ(_set_uniquedata("SN=12346;ID=other;"), 1);
  EXPECT_EQ(_set_uniquedata("SN=12345;"), 1);
  // The order of the two keys does not matter, only that the serial equals the stored one.
  EXPECT_EQ(_set_uniquedata("ID=rack 4;SN=12345;"), 0);
  EXPECT_EQ(record(), "[unique]SN=12345###MAC=02-51-01-55-64-c0######ID=rack 4;");
  EXPECT_STREQ(g_boardID_str, "rack 4");
  // These IDs contain # or a newline, which the record uses or tolerates around its fields, so the
  // stored ID stays as it was.
  for (const char* bad : {"SN=12345;ID=a#b;", "SN=12345;ID=a\nb;"}) {
    EXPECT_EQ(_set_uniquedata(bad), 1) << bad;
    EXPECT_STREQ(g_boardID_str, "rack 4");
  }

  int sn = 0;
  uint8_t mac[6] = {0};
  char id[64] = "x";
  EXPECT_EQ(get_unique_info(&sn, mac, 6, id, sizeof id, 3), 3);
  EXPECT_EQ(sn, 12345);
  const uint8_t want[6] = {0x02, 0x51, 0x01, 0x55, 0x64, 0xc0};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  EXPECT_STREQ(id, "rack 4") << "read back without its ';'";
  char small[4];
  // Only the ID is asked for, so the count is 1 although the record holds three fields. Three
  // characters and the terminator fill the four bytes.
  EXPECT_EQ(get_unique_info(nullptr, nullptr, 0, small, sizeof small, 3), 1);
  EXPECT_STREQ(small, "rac") << "cut to the buffer";
}

TEST_F(Identity, LongestIdIsKeptAndLongerIsDropped) {
  std::string id63(63, 'i'), id64(64, 'j');
  // The call still succeeds because the serial is valid; only the ID is left out of the record.
  EXPECT_EQ(_set_uniquedata(("SN=500;ID=" + id64 + ";").c_str()), 0);
  EXPECT_EQ(record(), "[unique]SN=500###MAC=02-51-01-55-36-7b###") << "a 64-character ID is dropped";
  EXPECT_EQ(_set_uniquedata(("SN=500;ID=" + id63 + ";").c_str()), 0);
  EXPECT_EQ(g_boardID_str, id63);
  char id[64];
  EXPECT_EQ(get_unique_info(nullptr, nullptr, 0, id, sizeof id, 3), 1);
  EXPECT_EQ(std::string(id), id63);
}

TEST_F(Identity, FileErrors) {
  std::remove((root_ + kEeprom).c_str());
  EXPECT_EQ(get_unique_info(nullptr, nullptr, 0, nullptr, 0, 3), -1);
  EXPECT_EQ(_set_uniquedata("SN=12345;"), -1) << "the EEPROM file is never created";
  EXPECT_EQ(g_boardSN, 0);
  // Board types 11 and 20 have the EEPROM on another bus.
  set_board(11);
  write("/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0054/eeprom", std::string(256, '\0'));
  EXPECT_EQ(_set_uniquedata("SN=777;"), 0);
  int sn = 0;
  EXPECT_EQ(get_unique_info(&sn, nullptr, 0, nullptr, 0, 11), 1);
  EXPECT_EQ(sn, 777);
}

TEST(UniqueParse, RecordsReadWithinTheirBytes) {
  struct Case {
    std::string img;
    int count, sn;
    std::string mac, id;
  };
  // The serial 4294967297 is 2^32 + 1 and must not wrap to 1. An ID may end with the data instead
  // of a semicolon, and a zero byte ends the record, so SN=300 is not seen. That row needs an
  // explicit length, or the string would stop at the zero byte.
  const Case cases[] = {
      {"[unique]SN=12345###MAC=00-11-22-33-44-55###", 2, 12345, "00:11:22:33:44:55", ""},
      {"[unique]MAC=00-11-22-33-44-55###SN=100\n###", 2, 100, "00:11:22:33:44:55", ""},
      {"[unique]SN=99###", 0, 0, "", ""},
      {"[unique]SN=4294967297###", 0, 0, "", ""},
      {"[unique]MAC=00-11-22###", 0, 0, "", ""},
      {"[unique]######ID=x;", 1, 0, "", "x"},
      {"[unique]ID=no-end", 1, 0, "", "no-end"},
      {"[uniqu", 0, 0, "", ""},
      {"unique]SN=100###", 0, 0, "", ""},
      {std::string("[unique]SN=200###\0SN=300###", 26), 1, 200, "", ""},
  };
  for (const Case& c : cases) {
    int sn = 0;
    uint8_t mac[6] = {0};
    char id[16] = "";
    EXPECT_EQ(unique_info_parse(reinterpret_cast<const uint8_t*>(c.img.data()), c.img.size(), &sn, mac, 6, id,
                                sizeof id),
              c.count)
        << c.img;
    EXPECT_EQ(sn, c.sn) << c.img;
    char m[32] = "";
    if (!c.mac.empty())
      snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(m, c.mac) << c.img;
    EXPECT_EQ(id, c.id) << c.img;
  }
  // The MAC arithmetic wraps as unsigned.
  uint8_t mac[6];
  // 2147483647 + 22361223 does not fit a signed int; as unsigned it is 0x81553486, so the last
  // four bytes are 81 55 34 86.
  unique_mac_from_sn(2147483647, mac);
  EXPECT_EQ(mac[2] << 24 | mac[3] << 16 | mac[4] << 8 | mac[5], static_cast<int>(2147483647u + 22361223u));
}

TEST(GetParam, ValuesUpToTheSemicolon) {
  struct Case {
    const char *text, *key;
    int size, result;
    const char* value;
  };
  // The size includes the terminator: with 6 bytes abcde fits, while abcdef is refused rather than
  // cut. An empty value counts as not found.
  const Case cases[] = {
      {"filename=a.bin;x=1", "filename=", 16, 1, "a.bin"},
      {"x=1;filename=a.bin", "filename=", 16, 1, "a.bin"},
      {"filename=;", "filename=", 16, 0, ""},
      {"filename=abcdef", "filename=", 6, 0, ""},
      {"filename=abcde", "filename=", 6, 1, "abcde"},
      {"name=a", "filename=", 16, 0, ""},
  };
  for (const Case& c : cases) {
    char dst[32] = "";
    EXPECT_EQ(__get_param(c.text, c.key, dst, c.size), c.result) << c.text;
    if (c.result) {
      EXPECT_STREQ(dst, c.value) << c.text;
    }
  }
}

class TypeInfo : public SimRootTest {};
TEST_F(TypeInfo, NameFromTheVersionFile) {
  // The 16 bytes hold the 15 characters kept from a long name and the terminator.
  char name[16];
  write("/proc/qelvanta/version", "Version:2.6;Boardtype:3;Type info:QEL-T410\n");
  EXPECT_EQ(get_boardtypeinfo(name), 0);
  EXPECT_STREQ(name, "T410");
  write("/proc/qelvanta/version", "Version:2.6;Boardtype:3;Type info:QEL-ABCDEFGHIJKLMNOPQRS\n");
  EXPECT_EQ(get_boardtypeinfo(name), 0);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO") << "at most 15 characters";
  std::remove((root_ + "/proc/qelvanta/version").c_str());
  EXPECT_EQ(get_boardtypeinfo(name), -1);
}

TEST(ProvisionAnswer, MarkersAnywhereInTheWholeAnswer) {
  struct Case {
    std::string answer;
    int sn;
  };
  // The last valid marker wins, so 12 followed by 34 gives 34, but a later 0 does not replace 12.
  // Zero, negative, empty and overflowing numbers count as no serial.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n###newid=4567", 4567},
      {"###newid=4567", 4567},  // at the very start
      {"HTTP/1.1 200 OK\r\n\r\nno marker", -1},
      {"###newid=0", -1},
      {"###newid=-3", -1},
      {"###newid=12###newid=34", 34},
      {"###newid=12###newid=0", 12},
      {"###newid=99999999999", -1},
      {"###newid=", -1},
      {std::string(3000, 'x') + "###newid=77", 77},
  };
  for (const Case& c : cases) EXPECT_EQ(provision_parse_answer(c.answer.data(), c.answer.size()), c.sn) << c.answer;
}
}  // namespace
