// superserver: a small inetd-style super-server for CapsFilter.
//
// Listens on 127.0.0.1:PORT. For every connection it forks a child that
// joins its standard input and output to the connection and runs
// ./CapsFilter from the current directory; the filter's standard error stays
// ours, so its reports show up here. It says when each filter starts and how
// it ended. Runs until interrupted.
//
//   superserver PORT          # with CapsFilter in the current directory
//   caps-client PORT          # in another terminal
#include <arpa/inet.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/exec.hpp"
#include "lib/fail.hpp"
#include "lib/number.hpp"

static const char filter_path[] = "./CapsFilter";

// Starts the filter on one connection; the child never returns.
static void serve(int conn, const sigset_t& old_mask) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return;
    }
    if (pid == 0) {
        // The blocked SIGCHLD would survive exec: give the filter the mask
        // we were started with.
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        if (dup2(conn, 0) < 0 || dup2(conn, 1) < 0) {
            perror("dup2");
            _exit(127);
        }
        close(conn);  // the listener and the signalfd close themselves on exec
        // Only a ./CapsFilter of ours or root's: the directory may be one
        // others can write to. A refusal says why and fails as a missing
        // filter does.
        char name[sizeof filter_path];
        memcpy(name, filter_path, sizeof name);
        char* args[] = {name, nullptr};
        exec_program(name, args);
        perror(filter_path);
        _exit(127);
    }
    printf("Started CapsFilter (pid %d) for a connection\n", static_cast<int>(pid));
}

static void reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (WIFEXITED(status))
            printf("CapsFilter (pid %d) exited with status %d\n", static_cast<int>(pid),
                   WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            printf("CapsFilter (pid %d) was killed by signal %d\n", static_cast<int>(pid),
                   WTERMSIG(status));
    }
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long port = 0;
    if (argc != 2 || !whole_number(argv[1], 1, 65535, &port)) {
        fprintf(stderr, "usage: superserver PORT\n");
        return 2;
    }

    // SIGCHLD is taken from a signalfd, next to the listener in one poll,
    // so an ending filter is reported at once and accept is never cut short.
    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old_mask);
    int sigfd = signalfd(-1, &chld, SFD_CLOEXEC);
    if (sigfd < 0) fail("signalfd", 1);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) fail("socket", 1);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr("127.0.0.1");
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) fail("bind", 1);
    if (listen(lfd, 10) < 0) fail("listen", 1);
    printf("Listening on 127.0.0.1:%ld\n", port);

    for (;;) {
        pollfd fds[2] = {{lfd, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll", 1);
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(sigfd, &info, sizeof info) < 0 && errno != EAGAIN) fail("read signalfd", 1);
            reap();
        }
        if (fds[0].revents & POLLIN) {
            int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                perror("accept");
                sleep(1);  // out of descriptors, say: do not spin on it
                continue;
            }
            serve(conn, old_mask);
            close(conn);  // the filter holds the connection now
        }
    }
}
