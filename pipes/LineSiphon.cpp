// LineSiphon: reads the output of a producer line by line through a pipe.
//
// Starts the producer "./p1" from the current directory with popen() and
// reads what it writes through the stream, one line a second, printing each
// as "Reading = LINE". A line longer than the buffer is cut and the rest of
// it discarded; an empty line leaves the previous one in the buffer, so it
// is printed again. When the producer's output ends, so does the reader.
//
//   ln -s "$(command -v p1)" p1     # the producer, as ./p1
//   LineSiphon
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/exec.hpp"

static char line[64];  // 63 characters and the NUL

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A ./p1 another user could have planted is refused (lib/exec.hpp),
    // checked right before the shell runs it by name; the reader then ends
    // as on an empty pipe. (A missing ./p1 does not fail popen(): the shell
    // says so and the pipe is simply empty.)
    if (check_program("./p1") < 0 && errno == EACCES) return 0;
    FILE* producer = popen("./p1", "r");
    if (producer == nullptr) {
        perror("popen failed");
        return 0;
    }

    for (;;) {
        // Up to the line end, at most 63 characters. An empty line matches
        // nothing and stores nothing; the buffer keeps the previous line.
        if (fscanf(producer, "%63[^\n]", line) == EOF) break;  // output ended
        printf("Reading = %s\n", line);

        // Discard the rest of the line, line end included (and what did not
        // fit in the buffer); stop at the end of the output as well.
        int c;
        do c = getc(producer);
        while (c != '\n' && c != EOF);

        sleep(1);
    }
    return 0;
}
