// Stand-ins for the supervisor's service threads that the start-up starts
// (discovery on UDP 4007, the monitor) and the monitor's records, until
// their own modules replace both files.
#pragma once
#include "common/slave_info.h"
#include "common/status_records.h"

#include <cstdint>
#include <pthread.h>

extern struct slavestatus slavestatus;
extern struct devstatus devstatus;
// The file count the encoder last reported.
extern std::int32_t g_file_count;
// Guards devstatus, slavestatus and g_file_count.
extern pthread_mutex_t record_lock;
// Copies of the records, taken under the record lock.
void monitor_copy_devstatus(struct devstatus* out);
void monitor_copy_slavestatus(struct slavestatus* out);

// Thread entries; each detaches itself. The monitor takes a pointer to the
// board type.
void* refreshThrFxn(void* arg);
void* monitorThrFxn(void* boardtype);
