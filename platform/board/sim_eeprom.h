// The simulated board's EDID EEPROMs on I2C. DM365 board: bus 0, address
// 0x50 reaches the input's EDID EEPROM while GPIO 82 is 1 (its writes are
// taken only while GPIO 44 is 1: write protect), and the downstream
// monitor's EDID while GPIO 82 is 0 and 45 is 1. DM8107 board: bus 4,
// address 0x50 is the monitor. The input EEPROM is its sysfs eeprom file
// under the root (present when the file exists); the monitor's EDID is
// <root>/sim/monitor_edid (a monitor is connected when the file exists).
// A line "i2c /dev/i2c/<bus>@0x50:0x<reg> EIO [count]" in <root>/sim/faults
// fails that byte.
#pragma once
#include <cstdint>

bool sim_eeprom_present(int bus, int addr);
int sim_eeprom_read(int bus, int addr, int reg, uint8_t* val);
int sim_eeprom_write(int bus, int addr, int reg, uint8_t val);
// The level of a GPIO line of the simulated board (0 when never set).
int sim_gpio_level(unsigned pin);
