// screen: the newsroom's screen, the reading end of the FIFO "SCREEN".
//
// The readers write raw bytes into it: screen lines and telecast chunks,
// with no line ends. By default each arrival is shown on a line of its own;
// with -r the bytes are passed through exactly as they came. The readers
// wait in their start-up until a screen has the FIFO open.
//
// The bytes come from other processes: on a line of its own, a control byte
// is shown as \xNN, so a story cannot drive the terminal; -r passes them on
// untouched. A SCREEN that is a symbolic link or not a FIFO is refused.
//
//   screen [-r]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/fifo.hpp"
#include "lib/io.hpp"
#include "lib/terminal.hpp"
#include "newsroom/newsroom.hpp"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool raw = false;
    for (int opt; (opt = getopt(argc, argv, "r")) != -1;) {
        if (opt != 'r') {
            fputs("usage: screen [-r]\n", stderr);
            return 2;
        }
        raw = true;
    }
    // In raw mode standard output carries the screen's bytes only.
    FILE* status = raw ? stderr : stdout;

    if (mkfifo(screen_fifo, 0600) == -1 && errno != EEXIST) {
        perror("screen: mkfifo SCREEN");
        return 1;
    }
    for (;;) {
        fprintf(status, "Screen waiting for readers on %s\n", screen_fifo);
        // Blocks until a reader opens the other end.
        int fd = open_fifo(screen_fifo, O_RDONLY);
        if (fd == -1) {
            perror("screen: open SCREEN");
            return 1;
        }
        fprintf(status, "Screen on\n");
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                perror("screen: read");
                return 1;
            }
            if (raw) {
                if (!write_all(STDOUT_FILENO, buf, static_cast<size_t>(n))) return 1;
            } else {
                // One line, one write: the shown bytes and the line end.
                static char line[terminal_text_size(sizeof buf) + 1];
                size_t len = terminal_text(buf, static_cast<size_t>(n), line, sizeof line - 1);
                line[len++] = '\n';
                if (!write_all(STDOUT_FILENO, line, len)) return 1;
            }
        }
        // Every reader has closed its end: wait for the next one rather
        // than read end-of-file again and again.
        close(fd);
        fprintf(status, "Screen off: no reader left\n");
    }
}
