// TripleAsker: the calculator's client.
//
// Asks for three integers, two operands and an operation code (1 add,
// 2 subtract, 3 multiply, 4 divide, 5 close), writes them as a calc_request
// into the FIFO "SERVER" and prints the result that calculator A or B writes
// back into this client's reply FIFO, named by its pid. Again and again,
// until the end of input.
//
//   dispatcher &       # reads SERVER and runs calculator A
//   TripleAsker
//   Enter values
//   3 4 1
//   Result = 7
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "services/calc.hpp"

// After a close (code 5) a calculator answers only a client it did not
// know yet; this long we wait for that answer before asking again.
constexpr int close_wait_ms = 1000;

// One integer as "%d" reads it: white space, an optional sign, digits.
// Returns 1 with *value set, 0 for input that is no integer (or one that
// does not fit an int), EOF at the end of input.
static int read_int(int* value) {
    int ch;
    while ((ch = getchar()) != EOF && isspace(ch)) {
    }
    if (ch == EOF) return EOF;
    bool negative = ch == '-';
    if (ch == '-' || ch == '+') ch = getchar();
    if (ch == EOF || !isdigit(ch)) return 0;
    long long n = 0;
    for (; ch != EOF && isdigit(ch); ch = getchar()) {
        n = n * 10 + (ch - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    if (ch != EOF) ungetc(ch, stdin);
    if (negative) n = -n;
    if (n > INT_MAX || n < INT_MIN) return 0;
    *value = static_cast<int>(n);
    return 1;
}

// Wait for and read one reply. timeout_ms < 0 waits as long as it takes.
// poll sleeps until the reply FIFO has data, so waiting costs no CPU.
// Returns false if none came in time.
static bool read_reply(int fd, calc_reply* rep, int timeout_ms) {
    char* p = reinterpret_cast<char*>(rep);
    size_t got = 0;
    while (got < sizeof *rep) {
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, got == 0 ? timeout_ms : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, p + got, sizeof *rep - got);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return true;
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // With the dispatcher gone a write to "SERVER" fails; we report it.
    signal(SIGPIPE, SIG_IGN);

    // Waits until the dispatcher has "SERVER" open for reading.
    mkfifo("SERVER", 0600);
    int server = open("SERVER", O_WRONLY);
    if (server < 0) {
        perror("SERVER");
        return 0;
    }

    calc_request req = {};
    snprintf(req.name, sizeof req.name, "%d", static_cast<int>(getpid()));

    // Calculator A opens our reply FIFO for writing only when our first
    // request reaches it, so this open must not wait for a writer. Our own
    // write end then keeps the FIFO from showing end of file when the
    // calculator closes its end (code 5), so poll only wakes for data.
    int replies = open_fifo_reader(req.name, false);
    if (replies < 0) {
        perror(req.name);
        return 0;
    }

    for (;;) {
        puts("Enter values");
        int values[3];
        for (int i = 0; i < 3; ++i) {
            int r = read_int(&values[i]);
            if (r == 1) continue;
            // Nothing is sent from values that were not read.
            if (r == 0 || i > 0) fprintf(stderr, "TripleAsker: three integers expected\n");
            return 0;
        }
        req.a = values[0];
        req.b = values[1];
        req.c = values[2];
        // One write of 24 bytes: requests of several clients never mix.
        if (write(server, &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
            perror("SERVER");
            return 0;
        }

        calc_reply rep;
        if (read_reply(replies, &rep, req.c == op_close ? close_wait_ms : -1))
            printf("Result = %d\n", rep.result);
    }
}
