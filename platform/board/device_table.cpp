// The simulated board's devices: one line per device path.
#include "platform/sys/sim_device.h"

const SimDeviceEntry g_sim_devices[] = {
    {nullptr, nullptr},
};
