// The publishing object's monitor thread: started by qel_mmnp_start, joined by
// qel_mmnp_stop / qel_mmnp_close. It reports running through the object's
// monitor state, runs until the stop flag is set and reports ended.
#pragma once

// Thread entry (argument: the Qel_Mmnp_Object); returns (void*)0, or
// (void*)-1 after a failure.
void* qmn_monitor(void* arg);
