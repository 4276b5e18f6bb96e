// fifo-chat-server: the FIFO chat server that MuxTalker talks to.
//
// Reads 266-byte records from the FIFO "SERVER" in the current directory.
// A record whose message is "@init" signs its writer on: the server opens
// the client's own FIFO, named by the record's sender field, for writing.
// Every other record goes, unchanged, to every other client signed on.
// There is room for 32 clients: a newcomer beyond them gets one record from
// "server" saying that the chat is full, and its FIFO is closed again, so
// that it does not wait in silence for a server that never writes.
//
// A sender field is outside input: it names a file only when it is a plain
// process id (digits, no path), and that file is opened, like "SERVER", by
// lib/fifo's rules. Texts of records are shown with their control bytes as
// \xNN.
//
//   fifo-chat-server    # then MuxTalker in other terminals, same directory
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/chat.hpp"
#include "lib/fifo.hpp"
#include "lib/io.hpp"
#include "lib/terminal.hpp"

struct client {
    char name[sizeof(fifo_record::sender)];
    int fd;
};

static constexpr int max_clients = 32;
static client clients[max_clients];
static int client_count;

// True for a name of 1 to 9 digits: a process id and nothing else.
static bool pid_name(const char* name) {
    size_t len = strnlen(name, sizeof(fifo_record::sender));
    if (len == 0 || len == sizeof(fifo_record::sender)) return false;
    for (size_t i = 0; i < len; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Room for a record's field as it may be shown on the terminal.
static constexpr size_t shown_size = terminal_text_size(sizeof(fifo_record::message));

// A field of a record (NUL-terminated, or filling its `size` bytes) as it
// may be shown on the terminal, in `text` (shown_size bytes).
static const char* shown(const char* field, size_t size, char* text) {
    terminal_text(field, strnlen(field, size), text, shown_size);
    return text;
}

static int find(const char* name) {
    for (int i = 0; i < client_count; ++i)
        if (strcmp(clients[i].name, name) == 0) return i;
    return -1;
}

static void forget(int index) {
    printf("%s has gone\n", clients[index].name);
    close(clients[index].fd);
    clients[index] = clients[--client_count];
}

// Open a client's FIFO for writing, without blocking later writes. The
// client opens it for reading only after its sign-on, so the open waits up
// to `wait_ms` for it.
static int open_client(const char* name, int wait_ms) {
    const char* refusal = nullptr;
    int fd = open_fifo_quietly(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, wait_ms, &refusal);
    if (fd >= 0) return fd;
    if (refusal != nullptr)
        fprintf(stderr, "fifo-chat-server: %s refused: %s\n", name, refusal);
    else
        fprintf(stderr, "fifo-chat-server: cannot open %s: %s\n", name, strerror(errno));
    return -1;
}

// The chat is full: tell the newcomer so. It waits in the open of its own
// FIFO for us, so a second is plenty; every client in the chat waits while
// we do, so one that signed on and never opened its FIFO must not hold
// them up for the seconds a client we take is given. After our close it
// reads end of file and prints nothing more.
static void turn_away(const char* name) {
    int fd = open_client(name, 1000);
    if (fd < 0) {
        fprintf(stderr, "fifo-chat-server: no room for %s\n", name);
        return;
    }
    fifo_record full = {};
    snprintf(full.sender, sizeof full.sender, "server");
    snprintf(full.message, sizeof full.message, "the chat is full (%d clients); try again later",
             max_clients);
    // One record, whole or not at all (below PIPE_BUF), without waiting.
    bool told = write(fd, &full, sizeof full) == static_cast<ssize_t>(sizeof full);
    const char* why = told ? "told it the chat is full" : strerror(errno);
    close(fd);
    fprintf(stderr, "fifo-chat-server: no room for %s: %s\n", name, why);
}

static void sign_on(const char* name) {
    if (!pid_name(name)) {
        char text[shown_size];
        fprintf(stderr, "fifo-chat-server: refused a sign-on from \"%s\": not a process id\n",
                shown(name, sizeof(fifo_record::sender), text));
        return;
    }
    if (find(name) >= 0) return;  // signed on already: an empty line resends "@init"
    if (client_count == max_clients) {
        turn_away(name);
        return;
    }
    int fd = open_client(name, 5000);
    if (fd < 0) return;
    client& c = clients[client_count++];
    memcpy(c.name, name, sizeof c.name);
    c.fd = fd;
    printf("%s signed on\n", name);
}

static void forward(const fifo_record& record) {
    int delivered = 0;
    for (int i = 0; i < client_count;) {
        if (strcmp(clients[i].name, record.sender) == 0) {
            ++i;
            continue;
        }
        // One write of 266 bytes, whole or not at all (below PIPE_BUF). A
        // client that is gone is dropped; one that does not read loses this
        // record rather than stopping everyone.
        if (write(clients[i].fd, &record, sizeof record) == sizeof record) {
            ++delivered;
        } else if (errno == EPIPE) {
            forget(i);
            continue;
        } else {
            fprintf(stderr, "fifo-chat-server: record for %s dropped\n", clients[i].name);
        }
        ++i;
    }
    char sender[shown_size], message[shown_size];
    printf("From %s: \"%s\" to %d client%s\n", shown(record.sender, sizeof record.sender, sender),
           shown(record.message, sizeof record.message, message), delivered,
           delivered == 1 ? "" : "s");
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that ends makes our writes to it fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    if (mkfifo(server_fifo, 0600) < 0 && errno != EEXIST) {
        perror("fifo-chat-server: mkfifo SERVER");
        return 1;
    }
    // With a writer of our own always there, a read waits for the next
    // client instead of seeing end of file each time the last client goes.
    const char* why = nullptr;
    int in = open_fifo_reader(server_fifo, true, &why);
    if (in < 0) {
        int failure = errno;
        if (failure == EACCES) fprintf(stderr, "fifo-chat-server: SERVER refused: %s\n", why);
        errno = failure;
        perror("fifo-chat-server: open SERVER");
        return 1;
    }
    printf("fifo-chat-server: reading SERVER\n");

    fifo_record record;
    // One whole record at a time; end of file or an error ends the server.
    while (read_full(in, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        // A name cut short would be somebody else's: refuse it. A long
        // message is only cut, so that what goes out ends in a NUL.
        if (memchr(record.sender, '\0', sizeof record.sender) == nullptr) {
            fprintf(stderr, "fifo-chat-server: dropped a record whose sender has no end\n");
            continue;
        }
        record.message[sizeof record.message - 1] = '\0';
        if (strcmp(record.message, sign_on_text) == 0)
            sign_on(record.sender);
        else
            forward(record);
    }
    perror("fifo-chat-server: read SERVER");
    return 1;
}
