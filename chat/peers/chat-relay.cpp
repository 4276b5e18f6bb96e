// chat-relay: the message-queue chat relay that RelayTalker talks to.
//
// Takes every type-10 message from the queue under ftok(".", 29). The
// sender member names the client that wrote it; a client we have not seen
// before is added to our list. The text then goes to every other client on
// the list, as a message typed with that client's process id and carrying
// the writer's id as its sender. A client whose process has gone is dropped
// from the list, so nothing piles up in the queue for it. We never wait for
// room in the queue: when it is full, the client with the most messages
// waiting (one that is stopped, or reads no more) is dropped and its
// messages taken out, so that nobody else waits in msgsnd behind it. It
// joins again when it next speaks. So that clients, who wait for room when
// they send, never wait long, a client with a quarter of the queue waiting
// for it is dropped already when less than a quarter is free.
//
//   chat-relay      # then RelayTalker in other terminals, same directory
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/chat.hpp"
#include "lib/sysv.hpp"
#include "lib/terminal.hpp"

static constexpr int max_clients = 64;
static int32_t clients[max_clients];
static int client_count;

static bool is_known(int32_t pid) {
    for (int i = 0; i < client_count; ++i)
        if (clients[i] == pid) return true;
    return false;
}

// Take client `index` off the list. The others keep their order: the
// delivery loop below walks the list while clients leave it.
static void remove_client(int index) {
    memmove(&clients[index], &clients[index + 1],
            static_cast<size_t>(client_count - index - 1) * sizeof clients[0]);
    --client_count;
}

// Take every message still waiting for `pid` out of the queue; returns how
// many there were.
static int take_waiting(int msqid, int32_t pid) {
    relay_message waiting;
    int taken = 0;
    for (;;) {
        if (msgrcv(msqid, &waiting, relay_payload_size, pid, IPC_NOWAIT | MSG_NOERROR) >= 0)
            ++taken;
        else if (errno != EINTR)
            return taken;  // ENOMSG: none left
    }
}

// A client whose process has gone: what still waits for it would only take
// room in the queue.
static void forget(int msqid, int index) {
    printf("client %d has gone\n", clients[index]);
    take_waiting(msqid, clients[index]);
    remove_client(index);
}

// The client with the most messages waiting for it in the queue, and in
// *count how many; -1 if no client has any or the queue cannot be walked.
// MSG_COPY (Linux) copies the message at a position without taking it, so
// the walk leaves the queue as it was.
static int most_waiting(int msqid, int* count) {
    // Room for the longest message the queue takes (MSGMAX): a copy into a
    // smaller buffer fails, and would end the walk early.
    static struct {
        long type;
        char text[8192];
    } copy;
    int waiting[max_clients] = {};
    for (long at = 0;; ++at) {
        if (msgrcv(msqid, &copy, sizeof copy.text, at, MSG_COPY | IPC_NOWAIT | MSG_NOERROR) < 0)
            break;  // ENOMSG past the last one
        for (int i = 0; i < client_count; ++i)
            if (clients[i] == copy.type) ++waiting[i];
    }
    int most = -1;
    for (int i = 0; i < client_count; ++i)
        if (waiting[i] > 0 && (most < 0 || waiting[i] > waiting[most])) most = i;
    *count = most < 0 ? 0 : waiting[most];
    return most;
}

// Client `index` lets its messages pile up (it is stopped, or has stopped
// reading): drop it with a report and take its waiting messages out of the
// queue, so that the others, who send waiting for room as clients do, and
// we go on.
static void drop(int msqid, int index) {
    const int32_t pid = clients[index];
    remove_client(index);
    int taken = take_waiting(msqid, pid);
    fprintf(stderr, "chat-relay: client %d does not read: dropped, with %d waiting message%s\n",
            pid, taken, taken == 1 ? "" : "s");
}

// A quarter of the queue's room, in bytes; 0 if it cannot be had.
static size_t quarter_of_queue(int msqid, size_t* used) {
    msqid_ds ds;
    if (msgctl(msqid, IPC_STAT, &ds) < 0) return 0;
    *used = ds.msg_cbytes;
    return ds.msg_qbytes / 4;
}

// Clients send waiting for room, and once the queue is full nobody could
// reach us any more. So when less than a quarter of it is free and one
// client alone has a quarter of it waiting (at one message a second, a
// RelayTalker needs more than half a minute to read that much), that
// client is dropped before the queue is full.
static void keep_room(int msqid) {
    size_t used = 0, quarter = quarter_of_queue(msqid, &used);
    if (quarter == 0 || used <= 3 * quarter) return;
    int count = 0;
    int piled = most_waiting(msqid, &count);
    if (piled >= 0 && static_cast<size_t>(count) * relay_payload_size >= quarter)
        drop(msqid, piled);
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    key_t key = ftok(".", chat_project_id);
    if (key < 0) {
        perror("chat-relay: ftok");
        return 1;
    }
    int msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid < 0) {
        perror("chat-relay: msgget");
        return 1;
    }
    printf("chat-relay: relaying type-10 messages\n");

    relay_message in, out;
    for (;;) {
        memset(&in, 0, sizeof in);
        // MSG_NOERROR: a message longer than ours is cut, not left to block
        // the queue for every client.
        if (msgrcv(msqid, &in, relay_payload_size, relay_type, MSG_NOERROR) < 0) {
            if (errno == EINTR) continue;
            perror("chat-relay: msgrcv");
            return 1;
        }
        in.text[sizeof in.text - 1] = '\0';  // clients must get a terminated text

        // A process id is positive; anything else cannot be answered.
        if (in.sender <= 0) {
            fprintf(stderr, "chat-relay: dropped a message from sender %d\n", in.sender);
            continue;
        }
        if (!is_known(in.sender)) {
            if (client_count == max_clients) {
                fprintf(stderr, "chat-relay: no room for client %d\n", in.sender);
                continue;
            }
            clients[client_count++] = in.sender;
            printf("new client %d\n", in.sender);
        }

        int delivered = 0;
        for (int i = 0; i < client_count;) {
            if (clients[i] == in.sender) {
                ++i;
                continue;
            }
            // Signal 0 only asks whether the process is still there.
            if (kill(clients[i], 0) < 0 && errno == ESRCH) {
                forget(msqid, i);
                continue;
            }
            memset(&out, 0, sizeof out);
            out.type = clients[i];
            out.sender = in.sender;
            memcpy(out.text, in.text, sizeof out.text);
            if (msgsnd(msqid, &out, relay_payload_size, IPC_NOWAIT) == 0) {
                ++delivered;
                ++i;
                continue;
            }
            if (errno != EAGAIN) {
                perror("chat-relay: msgsnd");
                return 1;
            }
            // The queue is full. If we cannot tell who lets it fill, the
            // client we cannot reach now pays.
            int count = 0;
            int piled = most_waiting(msqid, &count);
            if (piled < 0) piled = i;
            drop(msqid, piled);
            // The list closed up behind the dropped client: client i is
            // now one place lower, or in its place is the next one; after
            // a client further on, client i is tried again.
            if (piled < i) --i;
        }
        keep_room(msqid);

        char shown[terminal_text_size(sizeof in.text)];
        terminal_text(in.text, strnlen(in.text, sizeof in.text), shown, sizeof shown);
        printf("%d: \"%s\" to %d client%s\n", in.sender, shown, delivered,
               delivered == 1 ? "" : "s");
    }
}
