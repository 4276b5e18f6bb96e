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

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void say(const char* name, const char* what) {
    char shown[terminal_text_size(PATH_MAX)];
    terminal_text(name, strnlen(name, PATH_MAX), shown, sizeof shown);
    fprintf(stderr, "%s: %s %s\n", program_invocation_short_name, shown, what);
}

// nullptr when `fd`, opened by `name`, may be used: the very file that
// lstat showed as `looked`, still a FIFO, and ours. One of ours that is open
// to others is narrowed first.
static const char* refusal_of(int fd, const struct stat& looked, const char* name) {
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) return "not a FIFO";
    if (!same_file(st, looked)) return "replaced while it was opened";
    if (const char* owner = foreign_owner(st)) return owner;
    if ((st.st_mode & 077) == 0) return nullptr;
    // Made by a peer with mode 0666, or under a umask that let group bits
    // through. The descriptor, not the name: a second open would wake, and
    // then abandon, a writer waiting in its own open.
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
    struct stat looked;
    if (lstat(name, &looked) < 0) return -1;
    if (!S_ISFIFO(looked.st_mode)) {
        *refusal = S_ISLNK(looked.st_mode) ? "a symbolic link" : "not a FIFO";
        errno = S_ISDIR(looked.st_mode) ? EISDIR : EACCES;
        return -1;
    }
    // Another user's FIFO is refused before a blocking open waits on it.
    if (const char* owner = foreign_owner(looked)) {
        *refusal = owner;
        errno = EACCES;
        return -1;
    }

    // The name may be swapped between the look and the open: O_NOFOLLOW,
    // and a second look through the descriptor, close that gap.
    flags |= O_NOFOLLOW;
    int fd = -1;
    if ((flags & O_ACCMODE) == O_WRONLY && wait_ms >= 0) {
        // A waiting open would wait for ever for a reader that never comes.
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
        if (errno != ELOOP) return -1;
        *refusal = "a symbolic link";  // O_NOFOLLOW met one
        errno = EACCES;
        return -1;
    }
    if (const char* why = refusal_of(fd, looked, name)) {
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

// Why an open by open_fifo_quietly failed, in words for a report.
static const char* failure(const char* refusal) {
    if (refusal != nullptr) return refusal;
    return errno == ENXIO ? "nobody reads it" : strerror(errno);
}

int create_and_open_fifo(const char* name, int flags, int wait_ms, const char** why) {
    mkfifo(name, 0600);  // fails harmlessly when it exists: then it is used as found
    const char* refusal = nullptr;
    int fd = open_fifo_quietly(name, flags | O_CLOEXEC, wait_ms, &refusal);
    if (fd < 0) *why = failure(refusal);
    return fd;
}

int open_fifo_reader(const char* name, bool blocking, const char** why) {
    // Without O_NONBLOCK this open would wait for the first writer, and the
    // only writer we can be sure of is the one we open next.
    int fd = create_and_open_fifo(name, O_RDONLY | O_NONBLOCK, -1, why);
    if (fd < 0) return -1;
    // We read it already, so this open does not wait, unless the name leads
    // to another FIFO by now: then it fails, or is refused below.
    const char* refusal = nullptr;
    int writer = open_fifo_quietly(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, -1, &refusal);
    struct stat reading, writing;
    if (writer < 0) {
        *why = failure(refusal);
    } else if (fstat(fd, &reading) < 0 || fstat(writer, &writing) < 0 ||
               !same_file(reading, writing)) {
        close(writer);
        writer = -1;
        *why = "replaced while it was opened";
        errno = EACCES;
    }
    if (writer < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
