// PoolHost: a pre-forked greeting server on 127.0.0.1 port 8000.
//
// Before it accepts anything, the server forks a pool of three children that
// all wait in accept() on the one listening socket it shares with them; the
// kernel hands each new connection to exactly one of them. A child that got
// its connection tells the parent with SIGUSR1 and then greets its client
// with "Hello from child: N" once a second for ever. Once all three children
// have reported, the parent accepts a fourth connection itself and sends
// "Hello from parent" over it without pause until its client goes away.
// Further connections wait in the backlog and are never served.
//
// Its client is PoolWatcher (any TCP client that reads will do):
//
//   PoolHost &
//   PoolWatcher &      # four or five of them, one after the other
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/fail.hpp"

static const int pool_size = 3;
static const char parent_greeting[] = "Hello from parent";  // 17 bytes on the wire

static int sfd;   // the listening socket, shared by the parent and its children
static int nsfd;  // in a child: its one accepted connection

// Standard signals do not queue: two SIGUSR1 that arrive while one is still
// pending are delivered once. So the children do not rely on the signal to
// be counted; each one bumps this counter, which lives in a shared page,
// before it signals. A child's signal only wakes the parent up, and the
// parent prints one "Signal Received" for each report the counter shows.
static std::atomic<int>* reports;
static_assert(std::atomic<int>::is_always_lock_free, "the counter must work across processes");

// The children's pids, so that the handler can tell their reports from a
// SIGUSR1 that someone else sent (by hand, say). Filled in with SIGUSR1
// blocked, and read only by the handler.
static pid_t children[pool_size];
static const char received_line[] = "Signal Received\n";

// SIGUSR1 in the parent. A child's report is printed by main from the
// counter. Any other sender gets its line here, one per signal delivered:
// it has no counter to go by. (A hand-sent signal that merges with a
// child's pending one is not seen at all: the kernel keeps one sender.)
// stdout is line-buffered and main prints whole lines, so its buffer is
// empty whenever this runs and the line cannot land inside another.
static void sig_handler(int, siginfo_t* info, void*) {
    for (pid_t c : children)
        if (info->si_pid == c) return;
    int saved = errno;
    ssize_t ignored = write(STDOUT_FILENO, received_line, sizeof received_line - 1);
    (void)ignored;  // nothing to be done about a full terminal here
    errno = saved;
}

// A child is never meant to get SIGUSR1; one sent to it by hand does no more
// than cut its sleep short, as before.
static void child_sig_handler(int) {}

// Tell the parent that this child is done accepting. The parent's pid is
// taken before the fork: if the parent has gone meanwhile, getppid() names
// whoever adopted us, and that process must not get our signal.
static void report_to(pid_t parent) {
    reports->fetch_add(1);
    if (parent > 0 && getppid() == parent) kill(parent, SIGUSR1);
}

[[noreturn]] static void child(int number, pid_t parent) {
    signal(SIGUSR1, child_sig_handler);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

    nsfd = accept(sfd, nullptr, nullptr);
    if (nsfd < 0) {
        // Still report, or the parent would wait for this child for ever.
        perror("Accept failed");
        report_to(parent);
        exit(0);
    }
    report_to(parent);

    char greeting[32];
    int len = snprintf(greeting, sizeof greeting, "Hello from child: %d", number);

    // The results are not looked at: once the client has gone, the broken
    // connection raises SIGPIPE at a following send, and that ends the child.
    for (;;) {
        send(nsfd, greeting, static_cast<size_t>(len), 0);
        sleep(1);
    }
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Installed before the forks: a child may report before the last fork is
    // done. SA_SIGINFO gives the handler the sender's pid; SA_RESTART keeps
    // what signal() gave it, so accept and send are restarted after it.
    // SIGUSR1 stays blocked until the children's pids are all known; a
    // report sent meanwhile waits, and is counted all the same.
    struct sigaction action {};
    action.sa_sigaction = sig_handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);

    void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) fail("Could not map the report counter", 0);
    reports = new (page) std::atomic<int>(0);

    sfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sfd < 0) fail("Socket not created", 0);

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    addr.sin_port = htons(8000);
    if (bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail("Could not bind", 0);
    if (listen(sfd, 5) < 0) fail("Listening error", 0);

    pid_t self = getpid();
    for (int number = 1; number <= pool_size; ++number) {
        pid_t pid = fork();
        if (pid < 0) fail("Forking error!", 0);  // the children forked so far go on
        if (pid == 0) child(number, self);       // never returns
        children[number - 1] = pid;
    }

    // One line per report counted, however many signals merged (or came
    // while we were still forking). SIGUSR1 is let through only inside
    // sigsuspend, so a report cannot slip in between the look and the wait.
    for (int shown = 0;;) {
        for (int counted = reports->load(); shown < counted; ++shown) puts("Signal Received");
        if (shown >= pool_size) break;
        sigsuspend(&old);  // runs the handler, then returns
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // A failed accept leaves -1 here; it shows as a failed send just below.
    int cfd = accept(sfd, nullptr, nullptr);

    // MSG_NOSIGNAL: a client that left must give us EPIPE to report, not a
    // SIGPIPE that would end the parent without a word.
    while (send(cfd, parent_greeting, sizeof parent_greeting - 1, MSG_NOSIGNAL) >= 0) {
    }
    fail("Sending failed", 0);
}
