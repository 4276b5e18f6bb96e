// CalcPrimary: calculator A.
//
// Reads 24-byte calc_request records on standard input (the dispatcher
// passes them on from the FIFO "SERVER"), prints each, and answers up to
// four clients through the reply FIFOs their requests name; code 5 closes
// a client. A fifth new client is handed over: calculator B, whose pid
// stands at offset 4 of the handover segment (ftok(".", 29)), gets one
// SIGUSR1, then this and every later new client's requests unchanged on
// the FIFO "B". Nothing happens before the first SIGUSR1; every later one
// recounts the live clients and so lets new clients in again. The table
// and the handling of one request are in calc_requests.cpp.
//
//   calc-b &           # calculator B, publishes its pid
//   dispatcher         # starts CalcPrimary, feeds it, sends the first SIGUSR1
//   TripleAsker        # a client, in another terminal
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "calculator/calc_requests.hpp"
#include "lib/sysv.hpp"

// Fill `req` from standard input. A pipe may hand over a record in pieces;
// only a whole one is a request. Returns 1 for a request, 0 at the end of
// input (a piece left over is dropped with a word on stderr), -1 on error.
static int read_request(calc_request* req) {
    ssize_t got = read_full(STDIN_FILENO, req, sizeof *req);
    if (got < 0) {
        perror("CalcPrimary: read");
        return -1;
    }
    if (got == static_cast<ssize_t>(sizeof *req)) return 1;
    if (got > 0)
        fprintf(stderr, "CalcPrimary: %zu bytes at the end of input are no request\n",
                static_cast<size_t>(got));
    return 0;
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // SIGUSR1 is held back except while we wait: for the start below, and
    // for the next request in the loop. So a recount never falls in the
    // middle of a request, and a SIGUSR1 that comes before we wait for it is
    // kept, not lost, and starts us. (One that comes before the handler is
    // installed would end us: the dispatcher starts us with it blocked.)
    sigset_t usr1, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);
    signal(SIGUSR1, sig_handler);
    // A client that has gone must cost a failed write, not our life.
    signal(SIGPIPE, SIG_IGN);

    key_t key = ftok(".", calc_project_id);
    if (key == -1) {
        perror("Key not created");
        return 0;
    }
    shmid = owned_shmget(key, handover_size, IPC_CREAT | 0600);
    if (shmid < 0) {
        perror("Shared memory not created");
        return 0;
    }

    while (!sig_rcv) sigsuspend(&waiting);

    for (;;) {
        calc_request req;
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        int got = read_request(&req);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        if (got <= 0) return 0;
        handle_request(req);
    }
}
