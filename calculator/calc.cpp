#include "calculator/calc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/fifo.hpp"
#include "lib/io.hpp"
#include "lib/terminal.hpp"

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

void refuse_fifo(const char* program, const char* name, const char* why) {
    fprintf(stderr, "%s: FIFO \"%s\" refused: %s\n", program, name, why);
}

void refuse_name(const char* program, const char* name, const char* why) {
    char shown[terminal_text_size(sizeof(calc_request::name))];
    terminal_text(name, strnlen(name, sizeof(calc_request::name)), shown, sizeof shown);
    fprintf(stderr, "%s: reply FIFO \"%s\" refused: %s\n", program, shown, why);
}

int open_reply_fifo(const char* program, const char* name) {
    // The name comes from a request: it must not lead anywhere else.
    if (!plain_name(name)) {
        refuse_name(program, name, "not a plain file name");
        return -1;
    }
    // A reply written into "SERVER" or "B" would land, 16 bytes long, in
    // the calculators' own stream of 24-byte requests.
    if (strcmp(name, "SERVER") == 0 || strcmp(name, "B") == 0) {
        refuse_name(program, name, "a FIFO of the calculator's own");
        return -1;
    }
    // Waits for the reader, but not for ever: a client that left after
    // sending its request never opens its FIFO, and every other client
    // would wait behind it.
    const char* why = nullptr;
    int fd = create_and_open_fifo(name, O_WRONLY, fifo_open_wait_ms, &why);
    if (fd < 0) refuse_name(program, name, why);
    return fd;
}

bool reader_gone(int fd) {
    // poll reports POLLERR on the write end of a pipe or FIFO that has no
    // reader left; a full FIFO whose client is slow is no such thing.
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

void print_request(const calc_request& req) {
    char text[3 * sizeof "c = -2147483648\n"];
    int len = snprintf(text, sizeof text, "a = %d\nb = %d\nc = %d\n", req.a, req.b, req.c);
    // Line-buffered stdio would write each line on its own. What stdio
    // holds goes first, so that the order stays right; a pipe takes the
    // whole text in one write, as it is shorter than PIPE_BUF.
    fflush(stdout);
    // Failing, nobody reads our output: nothing more to do.
    (void)write_all(STDOUT_FILENO, text, static_cast<size_t>(len));
}
