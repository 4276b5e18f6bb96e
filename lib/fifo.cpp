#include "lib/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/terminal.hpp"

// "owned by uid N" for the FIFO looked at in `st`, or nullptr when it is ours.
static const char* foreign_owner(const struct stat& st) {
    static thread_local char text[sizeof "owned by uid 4294967295"];
    if (st.st_uid == geteuid()) return nullptr;
    snprintf(text, sizeof text, "owned by uid %u", static_cast<unsigned>(st.st_uid));
    return text;
}

// `name` as it may be shown on a terminal.
static void say(const char* name, const char* what) {
    char shown[terminal_text_size(PATH_MAX)];
    terminal_text(name, strnlen(name, PATH_MAX), shown, sizeof shown);
    fprintf(stderr, "%s: %s %s\n", program_invocation_short_name, shown, what);
}

const char* fifo_refusal(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) return "not a FIFO";
    if (const char* owner = foreign_owner(st)) return owner;
    if ((st.st_mode & 077) == 0) return nullptr;
    // Ours, but open to others (made by a peer with mode 0666, or by a
    // umask that let group bits through): nobody else opens it from now on.
    if (fchmod(fd, st.st_mode & 0700) < 0) return "cannot be narrowed to owner-only";
    char what[sizeof "narrowed to owner-only (it was mode 777)"];
    snprintf(what, sizeof what, "narrowed to owner-only (it was mode %03o)",
             static_cast<unsigned>(st.st_mode & 0777));
    say(name, what);
    return nullptr;
}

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
    // Another user's FIFO is refused before a blocking open waits on it;
    // what is opened is looked at again below, through the descriptor.
    if (const char* owner = foreign_owner(st)) {
        *refusal = owner;
        errno = EACCES;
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
    if (const char* why = fifo_refusal(fd, name)) {
        close(fd);
        *refusal = why;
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
    char what[64];
    snprintf(what, sizeof what, "refused: %s", refusal);
    say(name, what);
    errno = EACCES;
    return -1;
}
