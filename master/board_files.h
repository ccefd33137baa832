// The supervisor's small files and the encoder's FIFOs as the control
// requests reach them: a file replaced whole (atomic_file_replace: a reader,
// a failed write or a power cut never leaves half a file, and a link in its
// place is replaced, not followed), a file read without following a
// link, and a FIFO opened without blocking, without following a link, and
// only when it is a FIFO.
#pragma once
#include <cstddef>
#include <sys/types.h>

// Replaces the file at a board path with len bytes: 0, or a result of
// atomic_file_replace (-1 the temporary file could not be created; -2 the
// bytes could not be written or the file could not be put in place).
int board_file_store(const char* board_path, const void* data, size_t len, mode_t mode);
// Reads at most cap bytes of the file at a board path: the number read, or
// -1 when it cannot be opened (a link counts as missing).
ssize_t board_file_read(const char* board_path, void* buf, size_t cap);
// Opens the FIFO at a board path (O_WRONLY or O_RDWR) without blocking: a
// descriptor, or -1 (errno ENXIO without a reader, EINVAL for a path that is
// not a FIFO).
int board_fifo_open(const char* board_path, int mode);
// One write of a whole record, repeated on EINTR: the write's result.
ssize_t board_fifo_write(int fd, const void* rec, size_t len);
