// Test aid: a reader of the publishing object's own that writes every video
// frame the object publishes, as its ring holds it (MPEG-TS for the UDP and
// TCP types, Annex-B H.264 otherwise), to a file, so that ffprobe/ffplay can
// look at the stream without a network sender. It sleeps on the ring's frame
// signal while nothing is pending.
#pragma once

struct Qel_Mmnp_Object;

// Starts the dump into path (created or truncated); one dump at a time.
// 0, or -1 when path is null or empty, a dump runs already, the object has
// no ring, the file cannot be made or no reader slot is free.
int qel_mmnp_dump_start(Qel_Mmnp_Object* hQmn, const char* path);
// Stops the reader and closes the file; call before the object is stopped.
void qel_mmnp_dump_stop(void);
