// The supervisor's start-up, in order: the control socket on TCP 4010
// first, the board type, directories (and the temporaries of saves cut short
// removed from them) and FIFOs, the network settings and
// the identity, the signal handler, the settings and the encoder command
// line, the power-on count, the service threads, the first encoder, and
// the recording enable of save.config.
#pragma once
#include "master/lifecycle.h"

#define MASTER_CONTROL_PORT 4010

// Runs every start-up step into ml. Exits the process with status 1 when
// the control socket cannot be set up.
void master_startup(MainLoop* ml);

// Pieces of the start-up that tests drive on their own.
// The control socket (close-on-exec, non-blocking accept), or -1.
int startup_control_socket(int port);
// Copies /etc/resolv.conf.old to configFile/resolv.conf when that is
// missing; 0, or -1 when the copy failed.
int startup_copy_resolv_conf(void);
// Removes the temporaries that saves cut short left in the configuration
// directory and in the application directory.
void startup_sweep_temporaries(const char* appdir);
// The SAVE_ENABLE value of save.config: 0 without a file, 1 when the file
// has no such line.
int startup_read_save_enable(void);
