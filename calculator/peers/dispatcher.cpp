// dispatcher: the request dispatcher in front of calculator A.
//
// Starts CalcPrimary with its standard input joined to a pipe, sends it the
// SIGUSR1 that starts it, then reads the clients' 24-byte calc_request
// records from the FIFO "SERVER" and passes each one on, unchanged. What
// CalcPrimary prints appears on this terminal. Ends when CalcPrimary no
// longer reads; stopping the dispatcher ends CalcPrimary too (end of input).
//
//   dispatcher [-d SECONDS] [-a PROGRAM]
//     -d SECONDS  wait this long before the start signal (default 0)
//     -a PROGRAM  calculator A to start (default: CalcPrimary beside this program)
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calculator/calc.hpp"
#include "lib/number.hpp"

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

    // "SERVER" is opened for reading without waiting for a client, and then
    // once for writing as well: with a writer of our own the FIFO never
    // shows end of file between one client and the next.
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
    while (read_full(server, &req, sizeof req) == static_cast<ssize_t>(sizeof req)) {
        char name[name_text_size], shown[name_text_size];
        name_of(req, name);
        masked_name(name, shown);
        printf("dispatcher: request from \"%s\" passed on\n", shown);
        if (write(to_a[1], &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
            perror("dispatcher: CalcPrimary no longer reads");
            return 1;
        }
    }
    perror("dispatcher: SERVER");
    return 1;
}
