// i2c-dev requests and records (/dev/i2c/N), and the board GPIO driver's
// request and record (/dev/dm365_gpio, /dev/TI81XX_GPIO).
#pragma once
#include <cstdint>

constexpr unsigned long I2C_SLAVE = 0x0703;
constexpr unsigned long I2C_SLAVE_FORCE = 0x0706;
constexpr unsigned long I2C_RDWR = 0x0707;
constexpr uint16_t I2C_M_RD = 0x0001;

struct i2c_msg {
  uint16_t addr;
  uint16_t flags;
  uint16_t len;
  uint8_t* buf;
};
struct i2c_rdwr_ioctl_data {
  i2c_msg* msgs;
  uint32_t nmsgs;
};

// GPIO: request 4 sets one line, request 2 reads one (value filled in).
constexpr unsigned long GPIO_SET_LINE = 4;
constexpr unsigned long GPIO_GET_LINE = 2;
struct gpio_line {
  uint32_t pin;
  uint32_t value;
};
static_assert(sizeof(gpio_line) == 8, "gpio_line");
