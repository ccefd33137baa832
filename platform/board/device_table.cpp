// The simulated board's devices: one line per device path.
#include "platform/sys/sim_device.h"

std::unique_ptr<SimDevice> sim_dsp_open(const char* path, int flags, int* err);
std::unique_ptr<SimDevice> sim_mixer_open(const char* path, int flags, int* err);

const SimDeviceEntry g_sim_devices[] = {
    {"/dev/dsp", sim_dsp_open},
    {"/dev/mixer", sim_mixer_open},
    {nullptr, nullptr},
};
