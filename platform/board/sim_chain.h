// The image pipe in front of the simulated capture port: the capture driver
// starts streaming only while a resizer and a previewer descriptor of this
// process are in continuous mode with their configuration loaded and the
// resizer's first output on.
#pragma once

enum SimChainPart { SIM_CHAIN_RESIZER = 0, SIM_CHAIN_PREVIEWER = 1 };
// A device reports whether it is ready for the chain (false also when closed).
void sim_chain_update(const void* device, SimChainPart part, bool ready);
bool sim_chain_ready();
