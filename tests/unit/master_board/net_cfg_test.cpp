// Network settings: the validity rules, the file forms, and what net_modify
// would set on the simulated board (recorded in <root>/sim/net).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "board/sim_root.h"
#include "master/net_cfg.h"

namespace {
// Returns the address in network byte order, so its bytes lie in memory in the order of the dotted
// octets.
uint32_t ip(const char* t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

// Builds a record that differs between tests only in its addresses. The zero initialisation leaves
// DHCP off and terminates the three-character name, and the MAC starts with 0x02, an even octet,
// so it is not a group address.
net_cfg_rec rec(const char* a, const char* m, const char* g) {
  net_cfg_rec c{};
  c.ipaddr = ip(a);
  c.netmask = ip(m);
  c.gateway = ip(g);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(c.mac, mac, 6);
  memcpy(c.name, "LAB", 3);
  return c;
}

struct ValidCase {
  const char *a, *m, *g;
  int valid;
};

TEST(NetCfgValid, RulesOnTheDottedOctets) {
  const ValidCase cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", 1},
      {"192.168.1.0", "255.255.0.0", "192.168.1.1", 1},     // last octet 0 is valid
      {"192.168.1.255", "255.255.255.0", "192.168.1.1", 0},  // last octet 255
      {"0.168.1.10", "255.255.255.0", "0.168.1.1", 0},
      {"224.0.0.10", "255.255.255.0", "224.0.0.1", 0},  // first octet above 223
      {"223.1.1.10", "255.255.255.0", "223.1.1.1", 1},
      {"10.1.1.10", "255.0.0.0", "10.1.1.1", 0},  // second octet of the mask 0
      {"10.1.1.10", "0.0.0.0", "10.1.1.1", 0},
      {"10.1.1.10", "255.255.255.255", "10.1.1.1", 0},
      {"10.1.1.10", "255.255.255.0", "10.1.2.1", 0},  // gateway outside the subnet
      {"10.1.1.10", "255.255.255.0", "10.1.1.10", 0},  // address = gateway
      {"10.1.1.10", "255.255.255.0", "10.1.1.255", 0},
      {"10.1.1.10", "255.255.255.0", "0.1.1.1", 0},
  };
  for (const ValidCase& c : cases) {
    net_cfg_rec r = rec(c.a, c.m, c.g);
    EXPECT_EQ(net_cfg_valid(&r), c.valid) << c.a << " " << c.m << " " << c.g;
  }
  net_cfg_rec r = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
  memset(r.mac, 0, 6);
  EXPECT_EQ(net_cfg_valid(&r), 0) << "all-zero MAC";
  // Bit 0 of the first octet marks a group address, so 01 is refused; with that octet 00 and a
  // last octet of 01 the address passes.
  r.mac[0] = 0x01;
  EXPECT_EQ(net_cfg_valid(&r), 0) << "group MAC";
  r.mac[0] = 0x00;
  r.mac[5] = 0x01;
  EXPECT_EQ(net_cfg_valid(&r), 1);
  net_cfg_rec d = rec("0.0.0.0", "0.0.0.0", "0.0.0.0");
  d.isdhcp = 1;
  EXPECT_EQ(net_cfg_valid(&d), 1) << "DHCP settings are not tested";
  EXPECT_EQ(net_cfg_valid(&defNetCfg), 1) << "the defaults pass their own rules";
}

class NetCfgFile : public SimRootTest {
 protected:
  // Writes exactly n bytes of the record, because net_init tells the file forms apart by their
  // size.
  void put(const void* p, size_t n) {
    write("/mnt/apps/configFile/qelcfgEnc.net", std::string(static_cast<const char*>(p), n));
  }
};

TEST_F(NetCfgFile, FormsAndDefaults) {
  net_cfg_rec out;
  EXPECT_EQ(net_init(&out), 1) << "missing file";
  // A refused or missing file still fills the whole record, so the caller can use out after a
  // return of 1.
  EXPECT_EQ(memcmp(&out, &defNetCfg, sizeof out), 0);

  net_cfg_rec good = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
  put(&good, sizeof good);
  EXPECT_EQ(net_init(&out), 0);
  EXPECT_EQ(memcmp(&out, &good, sizeof out), 0);

  // Early form: 52 bytes; address 0 means DHCP, name and MAC kept.
  net_cfg_rec early = rec("0.0.0.0", "255.255.255.0", "10.1.1.1");
  put(&early, 52);
  // The 0xAA fill exposes fields that the 52-byte form does not carry and net_init would have to
  // set itself.
  memset(&out, 0xAA, sizeof out);
  EXPECT_EQ(net_init(&out), 0);
  EXPECT_EQ(out.isdhcp, 1);
  EXPECT_EQ(out.netmask, 0u);
  EXPECT_EQ(out.gateway, 0u);
  EXPECT_EQ(memcmp(out.mac, early.mac, 6), 0);
  EXPECT_STREQ(out.name, "LAB");
  EXPECT_EQ(out.reserved[0] | out.reserved[1], 0);
  put(&good, 52);
  EXPECT_EQ(net_init(&out), 0);
  // With an address other than 0 the early form means fixed settings, so DHCP stays off.
  EXPECT_EQ(out.isdhcp, 0);
  EXPECT_EQ(out.ipaddr, good.ipaddr);

  // DHCP record: addresses cleared whatever they were.
  net_cfg_rec dhcp = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
  dhcp.isdhcp = 1;
  put(&dhcp, sizeof dhcp);
  EXPECT_EQ(net_init(&out), 0);
  // The OR is zero only if all three addresses are.
  EXPECT_EQ(out.ipaddr | out.netmask | out.gateway, 0u);

  const size_t bad_sizes[] = {0, 1, 51, 53, 55, 57, 200};
  std::string big(200, '\0');
  // The content starts with a valid record, so the size alone is the reason for refusal. The sizes
  // 51 and 53 lie on either side of the early form.
  memcpy(&big[0], &good, sizeof good);
  for (size_t n : bad_sizes) {
    put(big.data(), n);
    // Clearing out in each round proves that the defaults come from this call and not from the one
    // before.
    memset(&out, 0, sizeof out);
    EXPECT_EQ(net_init(&out), 1) << n << " bytes";
    EXPECT_EQ(memcmp(&out, &defNetCfg, sizeof out), 0) << n << " bytes";
  }
}

TEST_F(NetCfgFile, ModifyRecordsOnTheSimulatedBoardAndSaves) {
  // This setting makes net_modify record its steps in /sim/net on the simulated board, where the
  // test can read them.
  setenv("QEL_NET", "sim", 1);
  qel_mkdirs(root_ + "/mnt/apps/configFile");
  net_cfg_rec c = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
  EXPECT_EQ(net_modify(&c, 1), 0);
  // The file is the plain memory image of the record, so its layout must stay the same for saved
  // settings to load.
  EXPECT_EQ(read("/mnt/apps/configFile/qelcfgEnc.net"), std::string(reinterpret_cast<char*>(&c), sizeof c));
  std::string st = read("/sim/net");
  EXPECT_NE(st.find("addr=10.1.1.10\n"), std::string::npos) << st;
  EXPECT_NE(st.find("mask=255.255.255.0\n"), std::string::npos) << st;
  EXPECT_NE(st.find("gateway=10.1.1.1\n"), std::string::npos) << st;
  EXPECT_NE(st.find("mac=02:11:22:33:44:55\n"), std::string::npos) << st;

  // The second call changes both the mode and the MAC but does not save, so the file must still
  // hold the first record.
  c.isdhcp = 1;
  c.mac[5] = 0x66;
  EXPECT_EQ(net_modify(&c, 0), 0);
  EXPECT_EQ(c.ipaddr | c.netmask | c.gateway, 0u) << "DHCP clears the addresses of the record";
  st = read("/sim/net");
  EXPECT_NE(st.find("dhcp=running\n"), std::string::npos) << st;
  EXPECT_NE(st.find("mac=02:11:22:33:44:66\n"), std::string::npos) << st;
  net_cfg_rec saved;
  std::string f = read("/mnt/apps/configFile/qelcfgEnc.net");
  ASSERT_EQ(f.size(), sizeof saved);
  memcpy(&saved, f.data(), sizeof saved);
  EXPECT_EQ(saved.isdhcp, 0) << "save flag 0 leaves the file";
  // The variable belongs to the process and would otherwise carry over into later tests.
  unsetenv("QEL_NET");
}

TEST_F(NetCfgFile, RefusedStepsAreFailures) {
  setenv("QEL_NET", "sim", 1);
  struct Case {
    const char* fault;
    int dhcp, result;
  };
  // The MAC is set with and without DHCP, so its refusal fails both ways. Address and mask share
  // one code, and the gateway has its own.
  const Case cases[] = {
      {"net mac EPERM", 0, -1},
      {"net mac EPERM", 1, -1},
      {"net addr EACCES", 0, NET_MODIFY_ADDR_FAILED},
      {"net mask EINVAL", 0, NET_MODIFY_ADDR_FAILED},
      {"net gateway EIO", 0, NET_MODIFY_ROUTE_FAILED},
      {"net addr EINVAL", 1, 0},  // DHCP sets no address
  };
  for (const Case& c : cases) {
    faults(std::string(c.fault) + "\n");
    // A fresh record is built for every case because net_modify clears the addresses when DHCP is
    // on.
    net_cfg_rec r = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
    r.isdhcp = c.dhcp;
    EXPECT_EQ(net_modify(&r, 0), c.result) << c.fault << " dhcp " << c.dhcp;
  }
  faults("net gateway EIO\n");
  // The old state is removed so that the address found below can only come from this call.
  std::remove((root_ + "/sim/net").c_str());
  net_cfg_rec r = rec("10.1.1.10", "255.255.255.0", "10.1.1.1");
  net_modify(&r, 0);
  // The gateway comes after the address, and a refusal there does not undo the address already
  // set.
  EXPECT_NE(read("/sim/net").find("addr=10.1.1.10"), std::string::npos) << "the steps before the refused one are done";
  unsetenv("QEL_NET");
}
}  // namespace
