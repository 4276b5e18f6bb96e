// ChunkSiphon: reads the output of a producer in chunks straight off a pipe.
//
// Starts the producer "./out" from the current directory with popen() and,
// once a second, reads at most 10 bytes from the pipe's descriptor, past the
// stream's own buffering, printing them as "Reading: CHUNK". A read returns
// what the pipe holds, so a burst of 25 bytes shows as 10, 10 and 5. Once the
// producer has ended and the pipe is empty, every reading is empty; the
// reader goes on until it is interrupted.
//
//   ln -s "$(command -v out)" out   # the producer, as ./out
//   ChunkSiphon
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/exec.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A ./out another user could have planted is refused (lib/exec.hpp),
    // checked right before the shell runs it by name. We then read as from a
    // producer that ended at once: a pipe with no writer left.
    int fd = -1;
    if (check_program("./out") < 0 && errno == EACCES) {
        int ends[2];
        if (pipe(ends) < 0) {
            perror("Popen error");
            return 0;
        }
        close(ends[1]);
        fd = ends[0];
    } else {
        FILE* producer = popen("./out", "r");
        if (producer == nullptr) {
            perror("Popen error");
            return 0;
        }
        fd = fileno(producer);
    }

    char chunk[11];  // 10 bytes and the NUL
    for (;;) {
        // Waits only while the pipe is empty and the producer still runs; at
        // the end of its output read() returns 0 at once.
        ssize_t n = read(fd, chunk, sizeof chunk - 1);
        if (n < 0) n = 0;  // a failed read shows as an empty chunk
        chunk[n] = '\0';
        printf("Reading: %s\n", chunk);
        sleep(1);
    }
}
