// The MTD character-device requests the flash helpers use, with their
// records (the kernel's user-space MTD interface, written out here).
#pragma once
#include <cstddef>
#include <cstdint>

struct mtd_info_user {
  uint8_t type;
  uint32_t flags;
  uint32_t size;       // total size of the device in bytes
  uint32_t erasesize;  // erase block
  uint32_t writesize;  // smallest write unit
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(offsetof(mtd_info_user, size) == 8, "mtd_info_user.size");
static_assert(offsetof(mtd_info_user, oobsize) == 20, "mtd_info_user.oobsize");

struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(erase_info_user) == 8, "erase_info_user is 8 bytes");

constexpr unsigned long MEMGETINFO = 0x80204d01;  // read mtd_info_user
constexpr unsigned long MEMERASE = 0x40084d02;    // erase_info_user

constexpr uint8_t MTD_SIM_TYPE_NANDFLASH = 4;
constexpr uint32_t MTD_SIM_WRITEABLE = 0x400;
constexpr uint32_t MTD_SIM_ERASESIZE = 0x20000;
constexpr uint32_t MTD_SIM_WRITESIZE = 512;
