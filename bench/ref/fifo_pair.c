/* The least a request and its reply through FIFOs can cost: a server that
 * reads a 24-byte request from one FIFO and writes a 16-byte reply into
 * another, and a client that sends a request and waits for its reply, COUNT
 * times. The sizes are the calculator's request and reply records; the same
 * two FIFOs, one each way, are what its clients and the FIFO chat's use.
 *
 *   ref-fifo-pair server REQUESTS REPLIES       until the requests end
 *   ref-fifo-pair client REQUESTS REPLIES COUNT prints the seconds taken
 *
 * Either may be started first: each open waits for the other side. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define REQUEST 24
#define REPLY 16

/* Reads exactly n bytes; 0 at end of input or on error. */
static int get(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    char request[REQUEST], reply[REPLY];
    if (argc == 4 && strcmp(argv[1], "server") == 0) {
        int in = open(argv[2], O_RDONLY), out = open(argv[3], O_WRONLY);
        if (in < 0 || out < 0) return 1;
        memset(reply, 0, sizeof reply);
        reply[0] = 'A';
        while (get(in, request, sizeof request)) {
            memcpy(reply + 12, request + 12, 4); /* an answer made of the request */
            if (write(out, reply, sizeof reply) != (ssize_t)sizeof reply) return 1;
        }
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "client") == 0) {
        long count = atol(argv[4]);
        int out = open(argv[2], O_WRONLY), in = open(argv[3], O_RDONLY);
        if (in < 0 || out < 0) return 1;
        memset(request, 0, sizeof request);
        double start = now();
        for (long i = 0; i < count; ++i) {
            memcpy(request + 12, &i, 4);
            if (write(out, request, sizeof request) != (ssize_t)sizeof request) return 1;
            if (!get(in, reply, sizeof reply) || memcmp(reply + 12, &i, 4) != 0) return 1;
        }
        printf("%.9f\n", now() - start);
        return 0;
    }
    fprintf(stderr,
            "usage: ref-fifo-pair server REQUESTS REPLIES | client REQUESTS REPLIES COUNT\n");
    return 2;
}
