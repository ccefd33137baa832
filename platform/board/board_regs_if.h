// The register driver's command record (/dev/davinci_reg_modify: write
// {address, value} to set a 32-bit register; read with the address filled
// in to get its value) and the RTC driver's time record and requests
// (/dev/rtc0).
#pragma once
#include <cstdint>

struct reg_modify_cmd {
  uint32_t addr;  // physical address
  uint32_t value;
};
static_assert(sizeof(reg_modify_cmd) == 8, "reg_modify_cmd");

struct rtc_time_rec {
  int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(rtc_time_rec) == 36, "rtc_time_rec");
constexpr unsigned long RTC_RD_TIME_REQ = 0x80247009;
constexpr unsigned long RTC_SET_TIME_REQ = 0x4024700a;
