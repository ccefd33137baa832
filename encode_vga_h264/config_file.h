// The encoder's small binary configuration files (capturedim.cfg,
// customstd.cfg): a whole-file read. They are written with
// atomic_file_replace (common/atomic_file.h).
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>

// Reads at most max bytes of the file into buf: the bytes read, or -1 when
// it cannot be opened, -2 on a read error (errno set either way).
ssize_t config_file_read(const std::string& path, void* buf, size_t max);
