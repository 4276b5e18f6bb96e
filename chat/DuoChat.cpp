// DuoChat: a four-seat paired chat over one System V message queue.
//
// Start it up to four times from one directory, each with a seat number.
// Seats 1 and 3 talk to each other, and so do seats 2 and 4. Each seat puts
// its process id into its slot of a 16-byte seat table (shared memory) and
// stamps every message it sends with that id as the message type; a seat
// takes from the queue only the messages typed with its partner's id. Both
// the table and the queue live under ftok(".", 29). Seat 0 clears the table.
//
//   DuoChat 1      # terminal one
//   DuoChat 3      # terminal two: talks to seat 1
//   DuoChat 0      # clears the seat table before the next round
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/chat.hpp"
#include "lib/fail.hpp"
#include "lib/pid.hpp"
#include "lib/sysv.hpp"
#include "lib/terminal.hpp"

// Set by main before the threads start and only read afterwards.
int shmid;
int msqid;
// The seat table. Other processes write it, so every read must go to memory.
volatile int32_t* q;

static void usage() {
    fprintf(stderr, "usage: DuoChat SEAT   (seat 1 to 4; 0 clears the seat table)\n");
    exit(0);
}

// Reader thread: wait for the partner to take its seat, then print what it
// sends, one message a second.
static void* read_func(void* arg) {
    int seat = *static_cast<int*>(arg);
    int partner = (seat + 2) % seat_count;
    printf("Reading..\n");

    // The partner's slot is written by another process: look again and
    // again, resting a little between looks rather than burning the CPU.
    long r;
    while ((r = q[partner]) <= 0) usleep(100 * 1000);
    printf("r = %ld\n", r);

    auto* msg = static_cast<duo_message*>(malloc(sizeof(duo_message)));
    if (msg == nullptr) fail("Message not received", 0);
    for (;;) {
        ssize_t n = msgrcv(msqid, msg, duo_text_size, r, 0);
        if (n < 0) fail("Message not received", 0);
        // A foreign sender may leave out the NUL; the spare bytes hold one.
        // The text is the partner's choice: its control bytes are shown, not
        // obeyed by the terminal.
        msg->text[n] = '\0';
        char shown[terminal_text_size(sizeof msg->text)];
        terminal_text(msg->text, strlen(msg->text), shown, sizeof shown);
        printf("Message received = %s\n", shown);
        sleep(1);
    }
}

// Writer thread: send each line typed, as our own message type.
static void* write_func(void* arg) {
    int seat = *static_cast<int*>(arg);
    printf("Writing..\n");

    auto* msg = static_cast<duo_message*>(calloc(1, sizeof(duo_message)));
    if (msg == nullptr) fail("Message not sent", 0);
    msg->type = q[seat];
    for (;;) {
        printf("Enter a message\n");
        // At most 99 characters; an empty line matches nothing and leaves
        // the previous text in place, to be sent again.
        if (scanf("%99[^\n]", msg->text) == EOF) {
            // End of input: nothing more to say, but the reader goes on.
            return nullptr;
        }
        if (msgsnd(msqid, msg, duo_text_size, 0) < 0) fail("Message not sent", 0);
        printf("Successfully sent\n");
        skip_line();  // the rest of a long line is dropped
        sleep(1);
    }
}

int main(int argc, char* argv[]) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Messages to us are typed with our pid: as pid 10 we would take what
    // is sent to the relay of the relay chat (type 10) sharing the queue.
    step_off_pid(relay_type);
    if (argc < 2) usage();
    // Read like atoi ("abc" is 0), but a number too large for an int still
    // counts as too large rather than wrapping round to a small one.
    long number = strtol(argv[1], nullptr, 10);
    if (number > seat_count) usage();
    int seat = number < 1 ? -1 : static_cast<int>(number) - 1;

    key_t key = ftok(".", chat_project_id);
    if (key < 0) fail("Key not created", 0);
    shmid = owned_shmget(key, seat_table_size, IPC_CREAT | 0600);
    if (shmid < 0) fail("Shared memory not created", 0);
    msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid < 0) fail("Message queue not created", 0);
    void* table = shmat(shmid, nullptr, 0);
    if (table == reinterpret_cast<void*>(-1)) fail("Shared memory not attached", 0);
    q = static_cast<volatile int32_t*>(table);

    if (seat < 0) {
        // The reset run: free every seat for the next round, and go.
        q[3] = 0;
        q[2] = 0;
        q[1] = 0;
        q[0] = 0;
        shmdt(table);
        return 0;
    }

    q[seat] = getpid();
    printf("Upto\n");
    pthread_t reader, writer;
    if (pthread_create(&reader, nullptr, read_func, &seat) != 0 ||
        pthread_create(&writer, nullptr, write_func, &seat) != 0) {
        fprintf(stderr, "DuoChat: cannot start a thread\n");
        return 0;
    }
    pthread_join(reader, nullptr);
    pthread_join(writer, nullptr);
    return 0;
}
