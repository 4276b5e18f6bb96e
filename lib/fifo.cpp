#include "lib/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/terminal.hpp"

static int refuse(const char* name, const char* why) {
    fprintf(stderr, "%s: %s refused: %s\n", program_invocation_short_name,
            terminal_text(name, strlen(name)).c_str(), why);
    errno = EACCES;
    return -1;
}

int open_fifo(const char* name, int flags) {
    // Look before opening: opening a device, or a file for writing, may
    // already do harm, and a blocking open of a FIFO can wait a long time.
    struct stat st;
    if (lstat(name, &st) < 0) return -1;
    if (S_ISLNK(st.st_mode)) return refuse(name, "a symbolic link");
    // A directory is a plain mistake, not a trap: open(2)'s own error says it.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISFIFO(st.st_mode)) return refuse(name, "not a FIFO");

    // The name may be swapped between the look and the open: O_NOFOLLOW and
    // a second look at what was opened close that gap.
    int fd = open(name, flags | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? refuse(name, "a symbolic link") : -1;
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return refuse(name, "not a FIFO");
    }
    return fd;
}
