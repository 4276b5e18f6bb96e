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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "calculator/calc.hpp"
#include "lib/fifo.hpp"

// After a close (code 5) the calculator either hangs up our reply FIFO (it
// knew us) or answers 5 (it took us for a new client). This long we wait to
// learn which.
constexpr int close_wait_ms = 1000;

static const char* const self = "TripleAsker";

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

// Our reply FIFO, and the read end we wait on. We hold no write end of our
// own: when the calculator that holds us closes its end, poll reports a
// hangup, and that tells us that a close was done and no reply will come.
static char reply_name[name_text_size];
static int replies = -1;

// A hangup stays reported until a new writer comes. Before we send, and
// while we wait for as long as a reply takes, an old one must not count (or
// keep poll from sleeping): a fresh read end of the same FIFO sees only
// writers that leave from now on. Nothing written meanwhile is lost, as the
// new end is open before the old one closes. Returns false, having said
// why, if the FIFO can no longer be opened as it was.
static bool forget_hangup() {
    const char* why = nullptr;
    int fresh = create_and_open_fifo(reply_name, O_RDONLY | O_NONBLOCK, -1, &why);
    struct stat now, before;
    if (fresh >= 0 && (fstat(fresh, &now) < 0 || fstat(replies, &before) < 0 ||
                       now.st_dev != before.st_dev || now.st_ino != before.st_ino)) {
        close(fresh);
        fresh = -1;
        why = "replaced while it was in use";
    }
    if (fresh < 0) {
        refuse_fifo(self, reply_name, why);
        return false;
    }
    dup2(fresh, replies);  // the same descriptor number, now for the fresh end
    close(fresh);
    return true;
}

enum class heard { reply, hangup, nothing, failure };

// Milliseconds on a clock that only goes forward.
static long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Wait for one reply, at most timeout_ms (< 0: as long as it takes). poll
// sleeps until the reply FIFO has data, so waiting costs no CPU. With
// `hangup_ends`, every writer closing its end before a reply comes is an
// answer of its own; otherwise it is forgotten and the wait goes on.
static heard await_reply(calc_reply* rep, int timeout_ms, bool hangup_ends) {
    char* p = reinterpret_cast<char*>(rep);
    size_t got = 0;
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = timeout_ms < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - now_ms()));
        pollfd pfd = {replies, POLLIN, 0};
        int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            perror("TripleAsker: poll");
            return heard::failure;
        }
        if (ready == 0) return heard::nothing;
        if (pfd.revents & POLLIN) {
            ssize_t n = read(replies, p + got, sizeof *rep - got);
            if (n > 0) got += static_cast<size_t>(n);
            if (got == sizeof *rep) return heard::reply;
            continue;
        }
        if (!(pfd.revents & POLLHUP)) return heard::failure;  // not for a FIFO we read
        if (hangup_ends && got == 0) return heard::hangup;
        if (!forget_hangup()) return heard::failure;
    }
}

// Before a request goes out: what the FIFO holds now answers no request of
// ours (it can only be stray bytes), and an old hangup is forgotten.
static bool ready_to_send() {
    char stray[64];
    ssize_t n, dropped = 0;
    while ((n = read(replies, stray, sizeof stray)) > 0) dropped += n;
    if (dropped > 0)
        fprintf(stderr, "%s: %zd bytes that answer no request dropped\n", self, dropped);
    pollfd pfd = {replies, POLLIN, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP)) return forget_hangup();
    return true;
}

// Send one request: 24 bytes in one write, so that the requests of several
// clients never mix. False, having said why, if it could not go out.
static bool send(int server, const calc_request& req) {
    if (!ready_to_send()) return false;
    if (write(server, &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
        perror("SERVER");
        return false;
    }
    return true;
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // With the dispatcher gone a write to "SERVER" fails; we report it.
    signal(SIGPIPE, SIG_IGN);

    // Waits until the dispatcher has "SERVER" open for reading. A link or
    // anything else that is not a FIFO is refused: our requests must not
    // land in a file that someone pointed "SERVER" at.
    const char* why = nullptr;
    int server = create_and_open_fifo("SERVER", O_WRONLY, -1, &why);
    if (server < 0) {
        refuse_fifo(self, "SERVER", why);
        return 0;
    }

    calc_request req = {};
    snprintf(req.name, sizeof req.name, "%d", static_cast<int>(getpid()));
    name_of(req, reply_name);

    // Calculator A opens our reply FIFO for writing only when our first
    // request reaches it, so this open must not wait for a writer.
    replies = create_and_open_fifo(reply_name, O_RDONLY | O_NONBLOCK, -1, &why);
    if (replies < 0) {
        refuse_fifo(self, reply_name, why);
        return 0;
    }

    // We end without a close (code 5) at the end of input: the calculators
    // free the place of a client whose reply FIFO nobody reads any more.
    // A close would pass through calculator A first, and to A a client of
    // calculator B is a new client: it would use one of A's admissions.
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
        if (!send(server, req)) return 0;

        calc_reply rep;
        if (req.c != op_close) {
            if (await_reply(&rep, -1, false) != heard::reply) return 0;
            printf("Result = %d\n", rep.result);
            continue;
        }
        switch (await_reply(&rep, close_wait_ms, true)) {
            case heard::hangup:  // it knew us and let us go
                break;
            case heard::reply:  // it took us for a new client
                printf("Result = %d\n", rep.result);
                break;
            default:
                // Any reply that comes later could be the close's, and would
                // pass for the answer to our next request.
                fprintf(stderr, "%s: the close was not confirmed in time; ending\n", self);
                return 0;
        }
    }
}
