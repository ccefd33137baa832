// The simulated board's devices: one line per device path.
#include "platform/sys/sim_device.h"

// The open functions are declared here by hand, so their parameter types must match the
// definitions; a difference shows up only when linking.
std::unique_ptr<SimDevice> sim_video0_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_resizer_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_previewer_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_i2c_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_gpio_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_dsp_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_mixer_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_mtd_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_regmodify_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_rtc_open(const char* path, int flags, int* err);

// A path ending in * stands for a family of numbered devices, such as the i2c buses. Both GPIO
// names lead to one open function, since the boards name that device differently. /dev/mem has no
// line because sim_file_device_open handles it. The null pair ends the table, so new lines go
// above it.
const SimDeviceEntry g_sim_devices[] = {
    {"/dev/video0", sim_video0_open},
    {"/dev/davinci_resizer", sim_resizer_open},
    {"/dev/davinci_previewer", sim_previewer_open},
    {"/dev/i2c/*", sim_i2c_open},
    {"/dev/dm365_gpio", sim_gpio_open},
    {"/dev/TI81XX_GPIO", sim_gpio_open},
    {"/dev/dsp", sim_dsp_open},
    {"/dev/mixer", sim_mixer_open},
    {"/dev/mtd*", sim_mtd_open},
    {"/dev/davinci_reg_modify", sim_regmodify_open},
    {"/dev/rtc0", sim_rtc_open},
    {nullptr, nullptr},
};
