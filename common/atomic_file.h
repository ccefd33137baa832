// Files replaced whole so that they survive a power cut. The new bytes go to
// a new file beside the target (created exclusively under a short name that
// no board file has), are written out completely and synced, and the file is
// renamed over the target; then the directory is synced. A reader, a failed
// write or a power cut leaves the old file or the new one, never a part of
// either, and a link at the target is replaced, never followed. What a
// process killed in the middle of a save leaves behind is its temporary,
// which atomic_file_sweep removes at the next start.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

// The temporaries are named ".qeltmp." and six letters or digits: short
// enough beside a target name of 255 characters, recognised by the sweep,
// and refused as a name wherever a peer names a file.
#define ATOMIC_FILE_TEMP_PREFIX ".qeltmp."
// True for a name that begins like a temporary (a bare name, no directory).
bool atomic_file_is_temp(const char* name);

// Results: 0 the target holds the new content; otherwise errno is set, the
// temporary is gone, and (except after a failed sync of the directory, when
// the new file is already in place) the old file is as it was.
enum {
  ATOMIC_FILE_NO_TEMP = -1,      // the temporary could not be created
  ATOMIC_FILE_NOT_WRITTEN = -2,  // it could not be written, synced or put in place
};

// Replaces the file at path with what fill writes into the temporary's
// descriptor (fill returns false, errno set, when it could not write it all).
// The new file gets exactly mode.
int atomic_file_write(const std::string& path, mode_t mode, const std::function<bool(int fd)>& fill);
// Replaces the file at path with len bytes.
int atomic_file_replace(const std::string& path, const void* data, size_t len, mode_t mode);
// Replaces the file at path with what can still be read from in_fd.
int atomic_file_copy(int in_fd, const std::string& path, mode_t mode);

// Writes all len bytes (a short write is continued, EINTR retried); false
// with errno set otherwise (EIO when a write took nothing).
bool write_all(int fd, const void* data, size_t len);
// Syncs the directory that holds path, so that a rename into it is durable;
// 0 or -1 (errno set). A file system that cannot sync a directory counts as
// synced.
int atomic_file_sync_dir(const std::string& path);

// Removes the temporaries in the directory (not below it): the number
// removed, or -1 when the directory cannot be read.
int atomic_file_sweep(const std::string& dir);
