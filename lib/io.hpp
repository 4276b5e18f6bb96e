// Read and write loops: a pipe, FIFO or socket may move fewer bytes per call
// than asked, and a signal may interrupt a call before it moved any.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads until `size` bytes are in or the writer has gone; returns how many
// arrived (less than size only at end of file), or -1 on an error.
ssize_t read_full(int fd, void* buf, size_t size);

// Writes all `len` bytes; false when a write fails (errno tells why) or
// takes nothing.
bool write_all(int fd, const void* data, size_t len);

// write_all for a socket, with send(2)'s `flags` (e.g. MSG_NOSIGNAL).
bool send_all(int fd, const void* data, size_t len, int flags);
