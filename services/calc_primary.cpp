// Calculator A's table of at most four clients and what it does with one
// request. CalcPrimary.cpp holds the program around it.
#include "services/calc_primary.hpp"

#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

void sig_handler(int) {
    // stdout is flushed at every line end and this handler only runs while
    // main waits for input, so this line never lands inside another.
    static const char text[] = "Now A will start\n";
    (void)!write(STDOUT_FILENO, text, sizeof text - 1);
    f = 0;
    int live = 0;
    for (int slot = 0; slot < max_clients; ++slot)
        if (client_fd[slot] != -1) ++live;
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
    // Waits until the client has its FIFO open for reading. A name that is
    // refused fails like any open: the slot stays free.
    client_fd[slot] = open_reply_fifo(self, name);
    if (client_fd[slot] == -1) {
        memset(client_list[slot], 0, sizeof client_list[slot]);
        return;
    }
    reply(client_fd[slot], operation(req.a, req.b, req.c));
}

// Start an overflow episode: signal calculator B and open "B". Returns
// false, having said why, when there is no calculator B to hand over to;
// the request is then dropped and the next overflow tries again.
static bool wake_b() {
    if (handover == nullptr) {
        void* at = shmat(shmid, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) {
            perror("CalcPrimary: cannot attach the handover segment");
            return false;
        }
        handover = static_cast<const char*>(at);
    }
    int32_t b_pid;
    memcpy(&b_pid, handover + handover_b_pid, sizeof b_pid);
    // kill(0, ...) would signal our own process group, ourselves included.
    if (b_pid <= 0) {
        fprintf(stderr, "CalcPrimary: no calculator B has published its pid; request dropped\n");
        return false;
    }
    // A B that is gone would never open "B", and our open below would wait
    // for ever: make sure there is one to signal first.
    if (kill(b_pid, SIGUSR1) < 0) {
        fprintf(stderr, "CalcPrimary: cannot signal calculator B (pid %d): %s; request dropped\n",
                static_cast<int>(b_pid), strerror(errno));
        return false;
    }
    f = 1;
    mkfifo("B", 0600);
    if (b_fd >= 0) close(b_fd);  // the last episode's
    b_fd = open("B", O_WRONLY);  // waits until B opens "B" for reading
    if (b_fd < 0) perror("CalcPrimary: cannot open B");
    return true;
}

static void forward(const calc_request& req) {
    if (f == 0 && !wake_b()) return;
    if (b_fd >= 0) (void)!write(b_fd, &req, sizeof req);  // unchanged, 24 bytes in one write
}

void handle_request(const calc_request& req) {
    printf("a = %d\nb = %d\nc = %d\n", req.a, req.b, req.c);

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
