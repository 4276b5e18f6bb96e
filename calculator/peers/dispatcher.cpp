// dispatcher: the request dispatcher in front of calculator A.
//
// Starts CalcPrimary with its standard input joined to a pipe, sends it the
// SIGUSR1 that starts it, then reads the clients' 24-byte calc_request
// records from the FIFO "SERVER" and passes each one on, unchanged. What
// CalcPrimary prints appears on this terminal. Ends when CalcPrimary no
// longer reads; stopping the dispatcher ends CalcPrimary too (end of input).
// Bytes that stay short of a whole record for 100 ms are dropped, with a
// word on stderr, so that one stray write cannot shift every later record.
//
//   dispatcher [-d SECONDS] [-a PROGRAM]
//     -d SECONDS  wait this long before the start signal (default 0)
//     -a PROGRAM  calculator A to start (default: CalcPrimary beside this program)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "calculator/calc.hpp"
#include "lib/fifo.hpp"
#include "lib/number.hpp"
#include "lib/terminal.hpp"

static void usage() {
    fprintf(stderr, "usage: dispatcher [-d SECONDS] [-a PROGRAM]\n");
    exit(2);
}

// Where CalcPrimary lives if not named: next to our own executable.
static std::string beside_us(const char* program) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return program;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + program;
}

// A client writes each request in one write of 24 bytes, and a FIFO keeps
// such a write whole: a request is all there at once. Bytes that are still
// short of a record this long after the first of them came from some other
// writer (a stray `printf x > SERVER`, another program's longer record).
constexpr int partial_wait_ms = 100;

// Milliseconds on a clock that only goes forward.
static long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Read the next whole request from `server`. Nothing in a record tells a
// request from stray bytes (any name is a name), so time does: a piece not
// completed within partial_wait_ms is dropped and reported. Returns false
// when "SERVER" can no longer be read.
static bool next_request(int server, calc_request* req) {
    char* p = reinterpret_cast<char*>(req);
    size_t got = 0;
    long long first = 0;  // when the piece in hand began
    for (;;) {
        int wait = -1;
        if (got > 0) wait = static_cast<int>(std::max(0LL, first + partial_wait_ms - now_ms()));
        pollfd pfd = {server, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            fprintf(stderr, "dispatcher: dropped %zu stray byte%s (no whole request)\n", got,
                    got == 1 ? "" : "s");
            got = 0;
            continue;
        }
        ssize_t n = read(server, p + got, sizeof *req - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // no end of file while we hold a write end
        if (got == 0) first = now_ms();
        got += static_cast<size_t>(n);
        if (got == sizeof *req) return true;
    }
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long delay = 0;
    std::string program = beside_us("CalcPrimary");
    for (int opt; (opt = getopt(argc, argv, "d:a:")) != -1;) {
        switch (opt) {
            case 'd':
                if (!whole_number(optarg, 0, 3600, &delay)) usage();
                break;
            case 'a':
                program = optarg;
                break;
            default:
                usage();
        }
    }
    if (optind != argc) usage();
    // CalcPrimary gone: the write below fails and we say so.
    signal(SIGPIPE, SIG_IGN);

    int to_a[2];
    if (pipe(to_a) < 0) {
        perror("dispatcher: pipe");
        return 1;
    }
    // Calculator A is born with SIGUSR1 blocked, so a start signal that
    // arrives before it has installed its handler waits for it instead of
    // killing it.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    pid_t a_pid = fork();
    if (a_pid < 0) {
        perror("dispatcher: fork");
        return 1;
    }
    if (a_pid == 0) {
        dup2(to_a[0], STDIN_FILENO);
        close(to_a[0]);
        close(to_a[1]);
        execl(program.c_str(), "CalcPrimary", static_cast<char*>(nullptr));
        perror(program.c_str());
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(to_a[0]);

    const char* why = nullptr;
    int server = open_fifo_reader("SERVER", true, &why);
    if (server < 0) {
        refuse_fifo("dispatcher", "SERVER", why);
        kill(a_pid, SIGTERM);
        return 1;
    }

    printf("Dispatching requests from SERVER to CalcPrimary (pid %d)\n", static_cast<int>(a_pid));
    if (delay > 0) sleep(static_cast<unsigned>(delay));
    kill(a_pid, SIGUSR1);  // a_pid > 0: we are the parent

    calc_request req;
    while (next_request(server, &req)) {
        char name[name_text_size], shown[terminal_text_size(sizeof req.name)];
        name_of(req, name);
        terminal_text(name, strlen(name), shown, sizeof shown);
        printf("dispatcher: request from \"%s\" passed on\n", shown);
        if (write(to_a[1], &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
            perror("dispatcher: CalcPrimary no longer reads");
            return 1;
        }
    }
    perror("dispatcher: SERVER");
    return 1;
}
