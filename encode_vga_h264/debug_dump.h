// Test aid: with QEL_DEBUG_DUMP=PATH in the environment, qelEnc.slave writes
// every video frame it publishes, as the publishing library packed it
// (MPEG-TS for the UDP and TCP types, Annex-B H.264 otherwise), to PATH, so
// that ffprobe/ffplay can look at the stream without a network sender.
#pragma once

struct Qel_Mmnp_Object;

// Starts the dump reader on the object's ring when the variable is set.
void slave_dump_start(Qel_Mmnp_Object* hQmn);
// Stops the reader and closes the file; call before the object is stopped.
void slave_dump_stop(void);
