// Which board a discovery datagram addresses and what it asks for, and the
// network settings a received bdinfo makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "common/msghead.h"
#include "common/qel_path.h"
#include "master/discovery.h"
#include "master/identity.h"
#include "master/net_apply.h"
#include "support/temp_dir.h"

namespace {

// The result is in network byte order, the form in which datagram() and body() copy it into a
// message without converting it.
uint32_t ip(const char* t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

std::vector<uint8_t> datagram(uint8_t code, uint32_t dst, size_t len) {
  // The buffer has room for the header even when len is below 4; the resize at the end cuts it to
  // the length asked for.
  std::vector<uint8_t> m(len > 4 ? len : 4, 0);
  msghead h = msghead_make(code);
  memcpy(m.data(), &h, 4);
  // The target address sits at offset 4 in a board configuration and at offset 8 in the other
  // requests. A message of 15 bytes still holds the whole address in bytes 8 to 11, so its refusal
  // comes from the length alone.
  if (code == QEL_RQ_SETBOARDCONF && len >= 8) memcpy(m.data() + 4, &dst, 4);
  else if (len >= 12) memcpy(m.data() + 8, &dst, 4);
  m.resize(len);
  return m;
}

TEST(DiscoveryDecide, TargetsAndLengths) {
  const uint32_t own = ip("10.77.0.5"), other = ip("10.77.0.77"), rev = __builtin_bswap32(own);
  const struct {
    const char* what;
    uint8_t code;
    uint32_t dst;
    size_t len;
    uint32_t local;
    int action;
  } cases[] = {
      {"announce", QEL_RQ_BROADCAST, 0, 4, own, DISCOVERY_ANNOUNCE},
      {"status, longer message", QEL_RQ_GETSTATUS, 0, 40, own, DISCOVERY_STATUS},
      {"announce without an address", QEL_RQ_BROADCAST, 0, 4, 0, DISCOVERY_ANNOUNCE},
      {"reboot this board", QEL_RQ_RESTARTCMD, own, 16, own, DISCOVERY_REBOOT},
      {"reboot every board", QEL_RQ_RESTARTCMD, 0xFFFFFFFF, 16, own, DISCOVERY_REBOOT},
      {"reboot every board (FE)", QEL_RQ_RESTARTCMD, 0xFFFFFFFE, 16, own, DISCOVERY_REBOOT},
      {"reboot another board", QEL_RQ_RESTARTCMD, other, 16, own, DISCOVERY_NONE},
      {"reboot reversed address", QEL_RQ_RESTARTCMD, rev, 16, own, DISCOVERY_NONE},
      {"reboot of 15 bytes", QEL_RQ_RESTARTCMD, own, 15, own, DISCOVERY_NONE},
      {"reboot target 0, no address", QEL_RQ_RESTARTCMD, 0, 16, 0, DISCOVERY_NONE},
      {"reset reversed address", QEL_RQ_SETDEFAULT, rev, 16, own, DISCOVERY_RESET},
      {"reset every board", QEL_RQ_SETDEFAULT, 0xFFFFFFFF, 16, own, DISCOVERY_RESET},
      {"reset address as it stands", QEL_RQ_SETDEFAULT, own, 16, own, DISCOVERY_NONE},
      {"reset FE", QEL_RQ_SETDEFAULT, 0xFFFFFFFE, 16, own, DISCOVERY_NONE},
      {"reset of 15 bytes", QEL_RQ_SETDEFAULT, rev, 15, own, DISCOVERY_NONE},
      {"reset target 0, no address", QEL_RQ_SETDEFAULT, 0, 16, 0, DISCOVERY_NONE},
      {"board configuration", QEL_RQ_SETBOARDCONF, own, 100, own, DISCOVERY_BOARDCONF},
      {"board configuration, every board", QEL_RQ_SETBOARDCONF, 0xFFFFFFFF, 100, own, DISCOVERY_NONE},
      {"board configuration of 99 bytes", QEL_RQ_SETBOARDCONF, own, 99, own, DISCOVERY_NONE},
      {"board configuration, no address", QEL_RQ_SETBOARDCONF, 0, 100, 0, DISCOVERY_NONE},
      {"a control request", QEL_RQ_SETBDINFO, own, 100, own, DISCOVERY_NONE},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> m = datagram(c.code, c.dst, c.len);
    DiscoveryRequest rq;
    EXPECT_EQ(discovery_decide(m.data(), m.size(), c.local, &rq), c.action) << c.what;
    // The action is also stored in the request, and must agree with the return value for
    // DISCOVERY_NONE too.
    EXPECT_EQ(rq.action, c.action) << c.what;
  }
  DiscoveryRequest rq;
  // The first text is as long as a header but starts with the wrong letters, the second is shorter
  // than a header, and the third has length 0.
  for (const char* bad : {"xyz\xe0", "qe", ""}) {
    EXPECT_EQ(discovery_decide(reinterpret_cast<const uint8_t*>(bad), strlen(bad), own, &rq), DISCOVERY_NONE) << bad;
  }
}

// mac must hold at least six bytes, because the copy reads six whatever the vector's size. The
// zeroed record supplies the end of the name, which is copied without its NUL.
bdinfo body(const char* addr, const char* mask, const char* gw, std::vector<uint8_t> mac, int boardtype = 3) {
  bdinfo b{};
  b.size = sizeof b;
  b.IPAddr = ip(addr);
  b.IPMask = ip(mask);
  b.GateIP = ip(gw);
  memcpy(b.mac, mac.data(), 6);
  memcpy(b.name, "NEW NAME", 8);
  b.boardtype = boardtype;
  return b;
}

TEST(NetApplyBdinfo, ModesAndRefusals) {
  // No identity record is written below this root, so the MAC address comes from the body; the
  // next test covers a board that has one.
  qeltest::BoardRoot root("qeldisc");
  net_cfg_rec cur = defNetCfg;
  const std::vector<uint8_t> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // DHCP is asked for by address, mask and gateway all being 0; a zero mask beside either of the
  // others is refused. mac0 is the first MAC byte expected afterwards: 0x02 stays, the group
  // address 0x01 becomes 0x30, and DHCP gives 0x32. In refused rows it is not looked at.
  const struct {
    const char* what;
    bdinfo b;
    int result;
    uint8_t mac0;
  } cases[] = {
      {"static", body("10.77.0.9", "255.255.255.0", "10.77.0.1", mac), 0, 0x02},
      {"static, group MAC", body("10.77.0.9", "255.255.255.0", "10.77.0.1", {0x01, 0, 0x5e, 0, 0, 1}), 0, 0x30},
      {"DHCP", body("0.0.0.0", "0.0.0.0", "0.0.0.0", mac), 0, 0x32},
      {"mask 0 with an address", body("10.77.0.9", "0.0.0.0", "0.0.0.0", mac), -1, 0},
      {"mask 0 with a gateway", body("0.0.0.0", "0.0.0.0", "10.77.0.1", mac), -1, 0},
      {"gateway outside the subnet", body("10.77.0.9", "255.255.255.0", "10.78.0.1", mac), -1, 0},
      {"no address", body("0.0.0.0", "255.255.255.0", "10.77.0.1", mac), -1, 0},
      {"broadcast address", body("10.77.0.255", "255.255.255.0", "10.77.0.1", mac), -1, 0},
      {"mask 255.0.0.0", body("10.77.0.9", "255.0.0.0", "10.77.0.1", mac), -1, 0},
      {"zero MAC", body("10.77.0.9", "255.255.255.0", "10.77.0.1", {0, 0, 0, 0, 0, 0}), -1, 0},
  };
  for (const auto& c : cases) {
    // Each row starts from the same settings, so a refusal can be checked by comparing the whole
    // record with cur.
    net_cfg_rec out = cur;
    ASSERT_EQ(net_apply_bdinfo(&c.b, &out, 3), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(memcmp(&out, &cur, sizeof out), 0) << c.what << ": unchanged on refusal";
      continue;
    }
    EXPECT_EQ(out.mac[0], c.mac0) << c.what;
    EXPECT_EQ(std::string(out.name), "NEW NAME") << c.what;
    // Only the DHCP row expects 0x32. There the last four MAC bytes must survive; byte 1 is left
    // unchecked.
    if (c.mac0 == 0x32) {
      EXPECT_EQ(out.isdhcp, 1);
      EXPECT_EQ(memcmp(out.mac + 2, mac.data() + 2, 4), 0);
    } else {
      EXPECT_EQ(out.isdhcp, 0);
      EXPECT_EQ(out.ipaddr, c.b.IPAddr);
      EXPECT_EQ(out.netmask, c.b.IPMask);
      EXPECT_EQ(out.gateway, c.b.GateIP);
      // The comparison starts at byte 1 because byte 0 may have been replaced, as in the group MAC
      // row, and was checked against mac0 above.
      EXPECT_EQ(memcmp(out.mac + 1, c.b.mac + 1, 5), 0) << c.what;
    }
  }
}

TEST(NetApplyBdinfo, TheBoardsOwnEepromMacWins) {
  qeltest::BoardRoot root("qeldisc");
  // A DM365 board's identity record; the body names the DM8107 board type.
  const uint8_t eeprom_mac[6] = {0x02, 0x51, 0x01, 0x55, 0x64, 0xc0};
  uint8_t rec[UNIQUE_EEPROM_SIZE];
  unique_record_build(12345, eeprom_mac, nullptr, rec);
  // The record is binary, so its length is passed along; as a C string it would end at its first
  // zero byte.
  root.write(unique_eeprom_path(3), std::string(reinterpret_cast<char*>(rec), sizeof rec));
  net_cfg_rec out = defNetCfg;
  // The body names board type 11 while the call passes 3. The record lies at the path for type 3,
  // so finding its MAC shows that the argument picks the EEPROM and not the body.
  bdinfo b = body("10.77.0.9", "255.255.255.0", "10.77.0.1", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 11);
  ASSERT_EQ(net_apply_bdinfo(&b, &out, 3), 0);
  EXPECT_EQ(memcmp(out.mac, eeprom_mac, 6), 0);
  // Another board type's EEPROM is not this board's.
  out = defNetCfg;
  // out was set back to the defaults, so the MAC of the first call cannot linger. With type 11 the
  // record for type 3 is not consulted and the body's MAC is taken.
  ASSERT_EQ(net_apply_bdinfo(&b, &out, 11), 0);
  EXPECT_EQ(memcmp(out.mac, b.mac, 6), 0);
}

}  // namespace
