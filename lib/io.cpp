/*
 * Loops that repeat a partial or interrupted transfer, moving a pointer forward until the whole
 * length is done.
 */
#include "lib/io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ssize_t read_full(int fd, void* buf, size_t size) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < size) {
        // With size 10 and a first read of 4, this asks for 6 more at p + 4.
        ssize_t n = read(fd, p + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Bytes that arrived before the error stay in buf, but their count is lost.
            return -1;
        }
    }
    return static_cast<ssize_t>(got);
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // Retrying on 0 could loop for ever, as len would not shrink.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool send_all(int fd, const void* data, size_t len, int flags) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
