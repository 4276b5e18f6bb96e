// chat-relay: the message-queue chat relay that RelayTalker talks to.
//
// Takes every type-10 message from the queue under ftok(".", 29). The
// sender member names the client that wrote it; a client we have not seen
// before is added to our list. The text then goes to every other client on
// the list, as a message typed with that client's process id and carrying
// the writer's id as its sender. A client whose process has gone is dropped
// from the list, so nothing piles up in the queue for it.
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

static void forget(int index) {
    printf("client %d has gone\n", clients[index]);
    clients[index] = clients[--client_count];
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
                forget(i);
                continue;
            }
            memset(&out, 0, sizeof out);
            out.type = clients[i];
            out.sender = in.sender;
            memcpy(out.text, in.text, sizeof out.text);
            if (msgsnd(msqid, &out, relay_payload_size, 0) < 0) {
                perror("chat-relay: msgsnd");
                return 1;
            }
            ++delivered;
            ++i;
        }
        char shown[terminal_text_size(sizeof in.text)];
        terminal_text(in.text, strnlen(in.text, sizeof in.text), shown, sizeof shown);
        printf("%d: \"%s\" to %d client%s\n", in.sender, shown, delivered,
               delivered == 1 ? "" : "s");
    }
}
