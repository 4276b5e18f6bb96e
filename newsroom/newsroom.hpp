// The newsroom: what the news readers AnchorDesk and AnchorRelay share.
//
// Three readers (index 0, 1 and 2) take turns at one screen, the FIFO
// "SCREEN". On its turn a reader takes the next news message from the
// newsroom queue: a plain text goes to the screen behind "From Reader-N: ",
// a text of digits names the port of a live telecast, which the reader
// relays from 127.0.0.1:PORT to the screen until the source sends "end".
// While a telecast runs the colleague (slot 3 of the pid table) is held with
// SIGUSR1 and released with SIGUSR2.
//
// Every object is found with ftok(".", 23), so all the processes of one
// newsroom are started from the same directory. Records travel in the host's
// byte order.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr int newsroom_project = 23;  // ftok project id

// The pid table: five process ids in a shared memory segment.
inline constexpr int pid_slots = 5;
inline constexpr size_t pid_table_size = pid_slots * sizeof(int32_t);
inline constexpr int readers = 3;  // slots 0..2: the readers
inline constexpr int colleague_slot = 3;

// A message on the newsroom queue. The size given to the queue calls counts
// the text only.
inline constexpr size_t news_text_size = 256;
struct news_message {
    int64_t type;  // any type; the readers take messages in queue order
    char text[news_text_size];
};
static_assert(sizeof(news_message) == 264);
static_assert(offsetof(news_message, text) == 8);

inline constexpr const char* screen_fifo = "SCREEN";
inline constexpr size_t chunk_size = 100;  // at most this much per receive from a live source
inline constexpr const char* usage_line = "Usage: ./AnchorDesk [INDEX_POSITION]\n";

// Reader state, shared by main and the signal handlers.
extern int ind;     // reader index, 0..2
extern int32_t* p;  // the attached pid table
extern int shmid;
extern int msqid;
extern int scrfd;                      // the screen FIFO, open for writing
extern int sfd;                        // socket of the telecast under way, -1 between telecasts
extern volatile sig_atomic_t sig_rcv;  // hold toggle: 1 while the next SIGUSR1 must not hold

// How a reader program differs in its start-up.
struct reader_program {
    void (*sig_handler2)(int);     // its SIGUSR2 handler
    bool turn_holds_back_sigusr1;  // its SIGUSR2 handler defers SIGUSR1 until it returns
    void (*more_objects)(key_t);   // further IPC objects, got after the queue (or nullptr)
};

// Installs the handlers, reads the index and sets up the pid table, the
// queue and the screen; reports and ends at the first failure.
void start_up(int argc, char** argv, const reader_program& program);

// One news turn: take a message and show it (or relay its telecast).
// Returns false when the receive failed.
bool news_turn();
// Its two halves, for a caller with a buffer of its own.
bool take_news(news_message* m);
void show_news(const news_message& m);

int is_num(const char* text);
int perform_live_telecast(int port);
void sig_handler(int signo);  // SIGUSR1: the hold

// Async-signal-safe output for handlers: a fixed text, or a text followed by
// a number and a newline.
void say(const char* text);
void say_number(const char* text, long number);
