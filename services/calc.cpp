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
        case 1: return static_cast<int32_t>(ua + ub);
        case 2: return static_cast<int32_t>(ua - ub);
        case 3: return static_cast<int32_t>(ua * ub);
        case 4:
            // Both would stop the calculator with SIGFPE.
            if (b == 0 || (a == INT_MIN && b == -1)) return 0;
            return a / b;
        default: return c;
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

    // Waits for the reader. O_NOFOLLOW and the second look close the gap
    // in which the FIFO could be swapped for something else.
    int fd = open(name, O_WRONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) refuse_name(program, name, "a symbolic link");
        return -1;
    }
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        refuse_name(program, name, "not a FIFO");
        return -1;
    }
    return fd;
}
