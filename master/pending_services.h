// Stand-ins for the supervisor's service threads that the start-up starts
// (discovery on UDP 4007, the monitor) and the monitor's records, until
// their own modules replace both files.
#pragma once
#include "common/slave_info.h"
#include "common/status_records.h"

extern struct slavestatus slavestatus;
extern struct devstatus devstatus;

// Thread entries; each detaches itself. The monitor takes a pointer to the
// board type.
void* refreshThrFxn(void* arg);
void* monitorThrFxn(void* boardtype);
