// The encoder's small binary configuration files (capturedim.cfg,
// customstd.cfg): a whole-file read, and a write that replaces the file
// through a temporary file and a rename, so that a reader never sees half.
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>

// Reads at most max bytes of the file into buf: the bytes read, or -1 when
// it cannot be opened, -2 on a read error (errno set either way).
ssize_t config_file_read(const std::string& path, void* buf, size_t max);
// Replaces the file with the n bytes: 0, -1 the file could not be created,
// -2 it could not be written (errno set; nothing replaced).
int config_file_replace(const std::string& path, const void* data, size_t n);
