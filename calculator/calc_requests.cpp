// Calculator A's table of at most four clients and what it does with one
// request. CalcPrimary.cpp holds the program around it.
#include "calculator/calc_requests.hpp"

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/fifo.hpp"
#include "lib/signal.hpp"

int client_fd[max_clients] = {-1, -1, -1, -1};
char client_list[max_clients][name_text_size];

volatile sig_atomic_t num = 0;
volatile sig_atomic_t f = 0;
volatile sig_atomic_t sig_rcv = 0;
int ind = 0;

int shmid = -1;

static const calc_reply blank_reply = {"A", 0};  // the rest of the name is zero
static const char* const self = "CalcPrimary";

static const char* handover = nullptr;  // attached at the first overflow
static int b_fd = -1;                   // write end of "B", kept between requests
static int32_t b_pid = 0;               // calculator B of this overflow episode

void sig_handler(int) {
    // stdout is flushed at every line end and this handler only runs while
    // main waits for input, so this line never lands inside another.
    static const char text[] = "Now A will start\n";
    (void)!write(STDOUT_FILENO, text, sizeof text - 1);
    f = 0;
    // A client that left without a close (code 5) would hold its slot for
    // good. One whose reply FIFO nobody reads any more is gone: its slot is
    // freed before the count. (poll and close are async-signal-safe, and no
    // slot is in use while main waits.)
    int live = 0;
    for (int slot = 0; slot < max_clients; ++slot) {
        if (client_fd[slot] != -1 && reader_gone(client_fd[slot])) close_fd(slot);
        if (client_fd[slot] != -1) ++live;
    }
    num = live;
    sig_rcv = 1;
}

void close_fd(int slot) {
    close(client_fd[slot]);
    client_fd[slot] = -1;
    memset(client_list[slot], 0, sizeof client_list[slot]);
}

int is_in(const char* name) {
    for (int slot = 0; slot < max_clients; ++slot)
        if (client_fd[slot] != -1 && strcmp(client_list[slot], name) == 0) return slot + 1;
    return 0;
}

static void reply(int fd, int result) {
    calc_reply r = blank_reply;
    r.result = result;
    // One write of 16 bytes: a FIFO keeps it whole. A client that has gone
    // makes it fail with EPIPE (SIGPIPE is ignored), and we go on.
    (void)!write(fd, &r, sizeof r);
}

// The first free slot from `ind` on, going round from slot 3 to slot 0.
// One always exists: live slots never outnumber num - 1 here. The bound
// only keeps the search finite.
static int free_slot() {
    for (int step = 0; step < max_clients; ++step) {
        if (client_fd[ind] == -1) return ind;
        ind = (ind + 1) % max_clients;
    }
    return -1;
}

static void admit(const char* name, const calc_request& req) {
    int slot = free_slot();
    if (slot < 0) return;
    snprintf(client_list[slot], sizeof client_list[slot], "%s", name);
    // A name that is refused fails like any open: the slot stays free.
    client_fd[slot] = open_reply_fifo(self, name);
    if (client_fd[slot] == -1) {
        memset(client_list[slot], 0, sizeof client_list[slot]);
        return;
    }
    reply(client_fd[slot], operation(req.a, req.b, req.c));
}

// Open "B" for writing. The calculator B signalled in this episode (b_pid)
// opens it for reading at once; anything else that got the signal never
// will, so the open waits at most `wait_ms`. Returns false, having said why,
// when "B" cannot be opened; the request is then dropped.
static bool open_b(int wait_ms) {
    const char* why = nullptr;
    b_fd = create_and_open_fifo("B", O_WRONLY, wait_ms, &why);
    if (b_fd >= 0) return true;
    fprintf(stderr, "CalcPrimary: cannot open \"B\" (calculator B, pid %d): %s; request dropped\n",
            static_cast<int>(b_pid), why);
    return false;
}

// Start an overflow episode: signal calculator B and open "B". Returns
// false, having said why, when there is no calculator B to hand over to;
// the request is then dropped.
static bool wake_b() {
    if (handover == nullptr) {
        void* at = shmat(shmid, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) {
            perror("CalcPrimary: cannot attach the handover segment");
            return false;
        }
        handover = static_cast<const char*>(at);
    }
    memcpy(&b_pid, handover + handover_b_pid, sizeof b_pid);
    // kill(0, ...) would signal our own process group, ourselves included.
    if (b_pid <= 0) {
        fprintf(stderr, "CalcPrimary: no calculator B has published its pid; request dropped\n");
        return false;
    }
    // A B that is gone would never open "B", and its pid may outlive it
    // (SIGKILL leaves it behind): only a live process of ours is signalled.
    // The next overflow tries again.
    if (signal_checked(b_pid, SIGUSR1, false) < 0) {
        fprintf(stderr, "CalcPrimary: cannot signal calculator B (pid %d): %s; request dropped\n",
                static_cast<int>(b_pid), strerror(errno));
        return false;
    }
    // The signal went out: this episode has begun, and a later overflow in
    // it sends none again, even if "B" does not open now.
    f = 1;
    if (b_fd >= 0) close(b_fd);  // the last episode's
    b_fd = -1;
    return open_b(fifo_open_wait_ms);
}

static void forward(const calc_request& req) {
    if (f == 0) {
        if (!wake_b()) return;
    } else if (b_fd < 0 && !open_b(0)) {
        // The process we signalled did not open "B" in time: it may still
        // have done so since, but we do not stall every client again.
        return;
    }
    // Unchanged, 24 bytes in one write.
    if (write(b_fd, &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
        // Calculator B has gone (EPIPE): say so, and let the next overflow
        // of this episode look for a reader of "B" again.
        fprintf(stderr, "CalcPrimary: cannot forward to \"B\": %s; request dropped\n",
                strerror(errno));
        close(b_fd);
        b_fd = -1;
    }
}

void handle_request(const calc_request& req) {
    print_request(req);

    char name[name_text_size];
    name_of(req, name);

    if (int k = is_in(name); k != 0) {
        if (req.c == op_close)
            close_fd(k - 1);  // no reply; num stays as it is
        else
            reply(client_fd[k - 1], operation(req.a, req.b, req.c));
        return;
    }

    num = num + 1;
    if (num <= max_clients)
        admit(name, req);
    else
        forward(req);
}
