// The one road for the board's shell commands ("reboot -f", "rm /mnt/* -rf",
// "./mreg ..."). On the board (no QEL_ROOT) the command runs through the
// shell. On the simulated board it is recorded in <root>/sim/actions.log
// ("<monotonic ms> <command>") and only its effect on the simulated board is
// carried out (the factory reset empties <root>/mnt); the host is never touched.
// With QEL_SIM_REBOOT=exit in the environment (scripts/run sets it), a reboot
// also ends the calling process with QEL_SIM_REBOOT_STATUS, so that whoever
// started the appliance can bring it up again as the board comes up after a
// reboot; the layer itself never signals another process.
#pragma once

inline constexpr int QEL_SIM_REBOOT_STATUS = 75;

// Returns the command's exit status as system() would, 0 when simulated.
int qel_system(const char* cmd);
