// Fault injection for the simulated devices: <root>/sim/faults holds lines
//   <op> <path> [<request>] <errno> [<count>]
// op is open, ioctl, read or write; request (ioctl only) is a number in
// decimal or 0x hex, or '*'; errno is a name (EIO, ENODEV, EAGAIN, ...) or a
// number; count is how many calls fail (default: every call). '#' starts a
// comment. The file is re-read when it changes (a changed file starts its
// counts afresh); counts are kept per process.
#pragma once

// Returns 0 when the call goes ahead, else the errno to fail it with.
int sim_fault_check(const char* op, const char* path, unsigned long request);
// Parses an errno name ("EIO") or number; 0 when unknown.
int sim_errno_from_name(const char* name);
