// calc-b: calculator B, which takes over the clients calculator A has no
// room for.
//
// Publishes its pid at offset 4 of the handover segment (ftok(".", 29)) and
// waits. Calculator A sends it SIGUSR1 when its table is full; calc-b then
// opens the FIFO "B", reads the 24-byte calc_request records A forwards
// there, prints each one and answers its client with a calc_reply tagged
// "B" in the client's reply FIFO. It keeps a table of its own clients; code
// 5 from a known client closes it without a reply; the slot of a client
// that has gone without one is freed when a new client needs it. When
// calc-b ends (at a failure, or by SIGTERM, SIGINT or SIGHUP) it takes its
// pid back out of the segment, so that A never signals a stranger who got
// the pid later.
//
//   calc-b             # before calculator A overflows
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "calculator/calc.hpp"
#include "lib/fifo.hpp"
#include "lib/sysv.hpp"

static volatile sig_atomic_t sig_rcv = 0;

static void sig_handler(int) {
    static const char text[] = "Now B will start\n";
    (void)!write(STDOUT_FILENO, text, sizeof text - 1);
    sig_rcv = 1;
}

// Where our pid stands in the handover segment, once it is attached.
static std::atomic<int32_t*> published{nullptr};
static_assert(std::atomic<int32_t*>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);

// Take our pid out of the segment, unless another calculator B has put its
// own there since. Async-signal-safe: called from the handler below too.
static void withdraw() {
    int32_t* slot = published.load();
    if (slot == nullptr) return;
    int32_t self = getpid();
    std::atomic_ref<int32_t>(*slot).compare_exchange_strong(self, 0);
}

// SIGTERM, SIGINT, SIGHUP: withdraw, then end by the same signal as if we
// had not caught it (the signal stays blocked until this handler returns).
static void end_handler(int sig) {
    withdraw();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ends calc-b after a failure, withdrawn.
static int fail(const char* what) {
    perror(what);
    withdraw();
    return 1;
}

constexpr int max_b_clients = 16;

struct b_client {
    int fd = -1;  // -1: a free slot
    char name[name_text_size] = {};
};
static b_client clients[max_b_clients];

static b_client* find(const char* name) {
    for (auto& c : clients)
        if (c.fd != -1 && strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

static b_client* free_slot() {
    for (auto& c : clients) {
        // A client whose reply FIFO nobody reads any more has gone without
        // a close (code 5); its slot is free again.
        if (c.fd != -1 && reader_gone(c.fd)) {
            close(c.fd);
            c.fd = -1;
        }
        if (c.fd == -1) return &c;
    }
    return nullptr;
}

static void reply(int fd, int result) {
    calc_reply r = {"B", result};
    (void)!write(fd, &r, sizeof r);  // a client that has gone: EPIPE, and on we go
}

static void handle(const calc_request& req) {
    print_request(req);
    char name[name_text_size];
    name_of(req, name);
    if (b_client* known = find(name)) {
        if (req.c == op_close) {
            close(known->fd);
            known->fd = -1;
        } else {
            reply(known->fd, operation(req.a, req.b, req.c));
        }
        return;
    }
    b_client* slot = free_slot();
    if (slot == nullptr) {
        refuse_name("calc-b", name, "calculator B is full");
        return;
    }
    slot->fd = open_reply_fifo("calc-b", name);  // waits for the client to read
    if (slot->fd == -1) return;
    snprintf(slot->name, sizeof slot->name, "%s", name);
    reply(slot->fd, operation(req.a, req.b, req.c));
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // As in calculator A: SIGUSR1 waits while we work, so its line never
    // lands inside a request's lines, and one that comes early is kept.
    sigset_t usr1, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);
    signal(SIGUSR1, sig_handler);
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, end_handler);

    key_t key = ftok(".", calc_project_id);
    if (key == -1) return fail("calc-b: ftok");
    int shmid = owned_shmget(key, handover_size, IPC_CREAT | 0600);
    if (shmid < 0) return fail("calc-b: shmget");
    void* handover = shmat(shmid, nullptr, 0);
    if (handover == reinterpret_cast<void*>(-1)) return fail("calc-b: shmat");
    // Offset 4 of a page-aligned attach: aligned for the atomic access.
    auto* slot = reinterpret_cast<int32_t*>(static_cast<char*>(handover) + handover_b_pid);
    published = slot;
    int32_t self = getpid();
    std::atomic_ref<int32_t>(*slot).store(self);
    printf("Calculator B (pid %d) waits for SIGUSR1\n", static_cast<int>(self));

    while (!sig_rcv) sigsuspend(&waiting);

    // A opens "B" for writing right after its signal. Our own write end
    // keeps the FIFO from showing end of file should A close it between
    // two overflow episodes.
    const char* why = nullptr;
    int from_a = open_fifo_reader("B", true, &why);
    if (from_a < 0) {
        refuse_fifo("calc-b", "B", why);
        withdraw();
        return 1;
    }

    for (;;) {
        calc_request req;
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        bool got = read_full(from_a, &req, sizeof req) == static_cast<ssize_t>(sizeof req);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        if (!got) return fail("calc-b: read B");
        handle(req);
    }
}
