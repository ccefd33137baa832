// Moving a file into place: used by the update installer to put a received
// program at its target path.
#pragma once

// The part of path after its last '/' (a new string the caller frees).
char* getFileName(const char* path);
// Moves source to target. A target that is a directory receives the file
// under its own name; an existing file is replaced in one step (rename), so
// the old file stays whole until the new one is in place. Across file systems
// the file is copied into a new file beside the target and renamed over it.
// 0 on success, -1 on failure.
int mv_user(const char* source, const char* target);
