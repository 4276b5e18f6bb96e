// RelayTalker: a chat client of a message-queue chat relay.
//
// Everything typed goes to the relay as a message of type 10 stamped with
// our process id; the relay hands us what others write as messages typed
// with our process id, which we print. The queue is the one under
// ftok(".", 29); start the relay and any number of clients from one
// directory.
//
//   chat-relay      # the relay, in its own terminal
//   RelayTalker     # one terminal per person
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/chat.hpp"
#include "lib/fail.hpp"
#include "lib/pid.hpp"
#include "lib/sysv.hpp"
#include "lib/terminal.hpp"

// Set by main before the threads start and only read afterwards.
int p;
int msqid;

// Reader thread: print each message addressed to us, one a second. A failed
// receive is reported and tried again; it never ends the client.
static void* read_func(void*) {
    static relay_message msg;
    for (;;) {
        // Cleared each time, so a short message never shows stale bytes.
        memset(&msg, 0, sizeof msg);
        if (msgrcv(msqid, &msg, relay_payload_size, p, 0) < 0) {
            perror("Could not read");
        } else {
            char shown[terminal_text_size(sizeof msg.text)];
            terminal_text(msg.text, strnlen(msg.text, sizeof msg.text), shown, sizeof shown);
            printf("Message received from - %d :\n%s\n", msg.sender, shown);
        }
        sleep(1);
    }
}

// Writer thread: send each line typed to the relay.
static void* write_func(void*) {
    static relay_message msg;
    msg.type = relay_type;
    msg.sender = p;
    msg.text[0] = '\0';
    for (;;) {
        printf("Enter a message\n");
        // At most 99 characters; an empty line leaves the previous text.
        if (scanf("%99[^\n]", msg.text) == EOF) {
            // End of input: stop sending; what others write still shows.
            return nullptr;
        }
        if (msgsnd(msqid, &msg, relay_payload_size, 0) < 0)
            perror("Could not send");
        else
            printf("Successfully sent\n");
        skip_line();  // the rest of a long line is dropped
        sleep(1);
    }
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Our messages come back typed with our pid: as pid 10 we would take
    // what is sent to the relay (type 10).
    step_off_pid(relay_type);
    p = getpid();
    key_t key = ftok(".", chat_project_id);
    if (key < 0) fail("Key not created", 0);
    msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid < 0) fail("Message queue not created", 0);

    pthread_t reader, writer;
    if (pthread_create(&reader, nullptr, read_func, nullptr) != 0 ||
        pthread_create(&writer, nullptr, write_func, nullptr) != 0) {
        fprintf(stderr, "RelayTalker: cannot start a thread\n");
        return 0;
    }
    pthread_join(reader, nullptr);
    pthread_join(writer, nullptr);
    return 0;
}
