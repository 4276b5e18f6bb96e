#include "newsroom/newsroom.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fail.hpp"
#include "lib/fifo.hpp"
#include "lib/signal.hpp"
#include "lib/sysv.hpp"

int ind = 0;
int32_t* p = nullptr;
int shmid = -1;
int msqid = -1;
int scrfd = -1;
int sfd = -1;
volatile sig_atomic_t sig_rcv = 0;

// ------------------------------------------------------------ handler output

void say(const char* text) {
    // stdout is line-buffered and everything main prints ends in a newline,
    // so its buffer is empty between lines and a raw write keeps the order.
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void say_number(const char* text, long number) {
    // printf is not safe inside a handler: format the digits by hand.
    char digits[24];
    char* d = digits + sizeof digits;
    *--d = '\0';
    *--d = '\n';
    unsigned long u =
        number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do *--d = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0);
    if (number < 0) *--d = '-';
    say(text);
    say(d);
}

// ----------------------------------------------------------------- start-up

void start_up(int argc, char** argv, const reader_program& program) {
    signal(SIGUSR1, sig_handler);
    if (program.turn_holds_back_sigusr1) {
        // signal()'s semantics (stays installed, restarts what can restart),
        // and a SIGUSR1 that arrives during the turn waits until the turn is
        // over: a hold begun inside the turn could never end, since SIGUSR2
        // is blocked there.
        struct sigaction sa {};
        sa.sa_handler = program.sig_handler2;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR1);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
    } else {
        signal(SIGUSR2, program.sig_handler2);
    }

    if (argc < 2) {
        fputs(usage_line, stdout);
        exit(0);
    }
    ind = atoi(argv[1]);
    // The index picks a slot of the pid table and a place in the ring: only
    // 0, 1 and 2 have one.
    if (ind < 0 || ind >= readers) {
        fputs(usage_line, stdout);
        exit(0);
    }

    key_t key = ftok(".", newsroom_project);
    if (key == -1) fail("Could not make the key", 0);
    // Owner-only: anyone who can write the pid table can aim our signals.
    shmid = owned_shmget(key, pid_table_size, IPC_CREAT | 0600);
    if (shmid == -1) fail("Could not make the shared memory", 0);
    msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid == -1) fail("Message queue not created", 0);
    if (program.more_objects) program.more_objects(key);

    void* table = shmat(shmid, nullptr, 0);
    if (table == reinterpret_cast<void*>(-1)) fail("Could not attach", 0);
    p = static_cast<int32_t*>(table);
    p[ind] = getpid();

    // An existing FIFO is reused. The open waits for the screen process,
    // so the pid is published before this reader blocks here.
    mkfifo(screen_fifo, 0600);
    scrfd = open_fifo(screen_fifo, O_WRONLY);  // never through a link
    if (scrfd == -1) fail("Could not open screen!", 0);
}

// ---------------------------------------------------------------- news turn

bool take_news(news_message* m) {
    // MSG_NOERROR: a text longer than the field is cut to fit instead of
    // staying at the head of the queue and blocking every later message.
    ssize_t n = msgrcv(msqid, m, news_text_size, 0, MSG_NOERROR);
    if (n == -1) {
        perror("Could not receive message");
        return false;
    }
    // Never read past what arrived, and always have a terminator.
    size_t end =
        static_cast<size_t>(n) < news_text_size ? static_cast<size_t>(n) : news_text_size - 1;
    m->text[end] = '\0';
    return true;
}

void show_news(const news_message& m) {
    if (is_num(m.text)) {
        if (perform_live_telecast(atoi(m.text)) == 1)
            puts("Live telecast completed");
        else
            puts("Live telecast failed");
        return;
    }
    // Prefix, a full text and a terminator; written whole in one write, so
    // lines from different readers never mix.
    char line[sizeof "From Reader-0: " + news_text_size];
    int len = snprintf(line, sizeof line, "From Reader-%d: %s", ind + 1, m.text);
    size_t size = std::min(static_cast<size_t>(len), sizeof line - 1);
    if (write(scrfd, line, size) == -1)
        perror("Screen unaccessible");
    else
        puts("Showing on screen");
}

bool news_turn() {
    news_message m{};
    if (!take_news(&m)) return false;
    show_news(m);
    return true;
}

int is_num(const char* text) {
    size_t len = std::strlen(text);
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    return 1;
}

// ------------------------------------------------------------ live telecast

// SIGUSR1 to the colleague. Returns whom it went to, or 0 when slot 3 names
// nobody: kill(0, ...) would hit our own process group, us included.
static pid_t hold_colleague() {
    pid_t colleague = p[colleague_slot];
    if (colleague <= 0) {
        fputs("No colleague in slot 3: nobody put on hold\n", stderr);
        return 0;
    }
    // The slot may outlive its colleague: look before signalling.
    if (signal_checked(colleague, SIGUSR1, false) < 0) return 0;
    return colleague;
}

static void release_colleague(pid_t colleague) {
    if (colleague > 0) signal_checked(colleague, SIGUSR2, false);
}

int perform_live_telecast(int port) {
    sfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sfd == -1) {
        perror("Could not create socket");
        return 0;
    }
    pid_t colleague = hold_colleague();
    puts("Socket created successfully...");

    sockaddr_in source;
    std::memset(&source, 0, sizeof source);
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = inet_addr("127.0.0.1");
    source.sin_port = htons(static_cast<uint16_t>(port));  // the low 16 bits

    puts("Sending connect request..");
    if (connect(sfd, reinterpret_cast<sockaddr*>(&source), sizeof source) == -1) {
        perror("Could not connect");
        close(sfd);
        sfd = -1;
        release_colleague(colleague);  // held all the same: let it go
        return 0;
    }
    puts("Connection established");

    // The source sends one chunk at a time and "end" alone last. A closed
    // connection or a failed receive also ends the telecast: neither will
    // ever bring "end".
    int ended = 0;
    for (;;) {
        char chunk[chunk_size + 1];
        ssize_t n = recv(sfd, chunk, chunk_size, 0);
        if (n == -1) {
            perror("Could not read");
            break;
        }
        if (n == 0) {
            fputs("The live source closed the connection before \"end\"\n", stderr);
            break;
        }
        chunk[n] = '\0';
        if (std::strcmp(chunk, "end") == 0) {
            ended = 1;
            break;
        }
        if (write(scrfd, chunk, std::strlen(chunk)) == -1)
            perror("Screen unaccessible");
        else
            puts("Showing on screen");
        sleep(1);
    }
    close(sfd);
    sfd = -1;
    puts("Sending signal to my collegue..");
    release_colleague(colleague);
    return ended;
}

// --------------------------------------------------------------------- hold

// SIGUSR1. The first one holds the reader right here until the handler of
// another signal has run (SIGUSR1 itself stays blocked while we are inside
// its handler); the next one only turns the toggle back.
void sig_handler(int) {
    int saved_errno = errno;  // the code we interrupted may be about to read it
    say("Arey..say something..\n");
    // A restart must not be spent before the hold's wait begins, or the hold
    // would never end: one that came after the look at sig_rcv below, or
    // between the messages and a plain pause(). So SIGUSR2 is blocked first,
    // before the look, and let in only by sigsuspend, atomically.
    sigset_t restart, before;
    sigemptyset(&restart);
    sigaddset(&restart, SIGUSR2);
    sigprocmask(SIG_BLOCK, &restart, &before);
    if (sig_rcv == 0) {
        say_number("Signal received..sig_rcv value: ", sig_rcv);
        sig_rcv = (sig_rcv + 1) % 2;
        say_number("After increment sig_rcv value: ", sig_rcv);
        signal(SIGUSR1, sig_handler);
        sigsuspend(&before);  // the hold: pause() without the lost wake-up
        sigprocmask(SIG_SETMASK, &before, nullptr);
        say("Signal received again..\n");
    } else {
        sig_rcv = (sig_rcv + 1) % 2;
        say_number("Signal received..sig_rcv value: ", sig_rcv);
        signal(SIGUSR1, sig_handler);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    say("Exiting..\n");
    errno = saved_errno;
}
