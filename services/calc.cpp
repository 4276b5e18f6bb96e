#include "services/calc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

void name_of(const calc_request& req, char (&text)[name_text_size]) {
    // strnlen: a name that fills all 12 bytes has no NUL to stop at.
    size_t len = strnlen(req.name, sizeof req.name);
    memcpy(text, req.name, len);
    text[len] = '\0';
}

int operation(int a, int b, int c) {
    // Unsigned arithmetic wraps by definition; signed overflow would be
    // undefined. The conversion back is two's complement in C++20.
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (c) {
        case 1:
            return static_cast<int32_t>(ua + ub);
        case 2:
            return static_cast<int32_t>(ua - ub);
        case 3:
            return static_cast<int32_t>(ua * ub);
        case 4:
            // Both would stop the calculator with SIGFPE.
            if (b == 0 || (a == INT_MIN && b == -1)) return 0;
            return a / b;
        default:
            return c;
    }
}

bool plain_name(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

void printable(const char* name, char (&shown)[name_text_size]) {
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof shown; ++i) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        shown[i] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    shown[i] = '\0';
}

void refuse_name(const char* program, const char* name, const char* why) {
    char shown[name_text_size];
    printable(name, shown);
    fprintf(stderr, "%s: reply FIFO \"%s\" refused: %s\n", program, shown, why);
}

int open_reply_fifo(const char* program, const char* name) {
    // The name comes from a request: it must not lead anywhere else.
    if (!plain_name(name)) {
        refuse_name(program, name, "not a plain file name");
        return -1;
    }
    mkfifo(name, 0600);  // fails harmlessly when it exists: then it is used as found

    // Look before opening: opening a device or a regular file for writing
    // could already do harm, and an open of a FIFO may wait a long time.
    struct stat st;
    if (lstat(name, &st) < 0) {
        refuse_name(program, name, strerror(errno));
        return -1;
    }
    if (!S_ISFIFO(st.st_mode)) {
        refuse_name(program, name, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a FIFO");
        return -1;
    }

    // Waits for the reader, but not for ever: a client that left after
    // sending its request never opens its FIFO, and every other client would
    // wait behind it. So the open does not block; it is tried again every
    // 10 ms until the client reads or reply_open_wait_ms have passed.
    // O_NOFOLLOW and the second look close the gap in which the FIFO could
    // be swapped for something else.
    int fd = -1;
    for (int waited = 0;; waited += 10) {
        fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || waited >= reply_open_wait_ms) break;
        usleep(10 * 1000);
    }
    if (fd < 0) {
        if (errno == ELOOP) refuse_name(program, name, "a symbolic link");
        if (errno == ENXIO) refuse_name(program, name, "nobody reads it");
        return -1;
    }
    // Replies are written blocking, as before: 16 bytes always fit.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        refuse_name(program, name, "not a FIFO");
        return -1;
    }
    return fd;
}

int open_fifo_reader(const char* name, bool blocking) {
    mkfifo(name, 0600);  // fails harmlessly when it exists: then it is used as found
    // Without O_NONBLOCK this open would wait for the first writer, and the
    // only writer we can be sure of is the one we open next.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (open(name, O_WRONLY) < 0) {
        int saved = errno;  // for the caller's report, past close
        close(fd);
        errno = saved;
        return -1;
    }
    if (blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
