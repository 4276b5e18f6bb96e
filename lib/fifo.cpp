#include "lib/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/terminal.hpp"

int open_fifo_quietly(const char* name, int flags, int wait_ms, const char** refusal) {
    // Look before opening: opening a device, or a file for writing, may
    // already do harm, and a blocking open of a FIFO can wait a long time.
    struct stat st;
    if (lstat(name, &st) < 0) return -1;
    if (!S_ISFIFO(st.st_mode)) {
        *refusal = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a FIFO";
        errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        return -1;
    }

    // The name may be swapped between the look and the open: O_NOFOLLOW and
    // a second look at what was opened close that gap.
    flags |= O_NOFOLLOW;
    int fd = -1;
    if ((flags & O_ACCMODE) == O_WRONLY && wait_ms >= 0) {
        // A waiting open would wait for ever for a reader that never comes.
        // So the open does not block; it is tried again every 10 ms until
        // someone reads or wait_ms have passed.
        for (int waited = 0;; waited += 10) {
            fd = open(name, flags | O_NONBLOCK);
            if (fd >= 0 || errno != ENXIO || waited >= wait_ms) break;
            usleep(10 * 1000);
        }
        if (fd >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        fd = open(name, flags);
    }
    if (fd < 0) {
        if (errno == ELOOP) *refusal = "a symbolic link";  // O_NOFOLLOW met one
        return -1;
    }
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        *refusal = "not a FIFO";
        errno = EACCES;
        return -1;
    }
    return fd;
}

int open_fifo(const char* name, int flags) {
    const char* refusal = nullptr;
    int fd = open_fifo_quietly(name, flags, -1, &refusal);
    // A directory is a plain mistake, not a trap: open(2)'s own error says it.
    if (fd >= 0 || refusal == nullptr || errno == EISDIR) return fd;
    char shown[terminal_text_size(PATH_MAX)];
    terminal_text(name, strnlen(name, PATH_MAX), shown, sizeof shown);
    fprintf(stderr, "%s: %s refused: %s\n", program_invocation_short_name, shown, refusal);
    errno = EACCES;
    return -1;
}
