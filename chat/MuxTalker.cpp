// MuxTalker: a chat client of a FIFO chat server, in one thread.
//
// Signs on by writing a 266-byte record with "@init" into the FIFO
// "SERVER", then waits for the server to open our own FIFO (named by our
// process id) and serves two sources in turn with select: lines typed at the
// keyboard go to the server as records, records arriving on our FIFO are
// printed (control bytes as \xNN, so a message cannot drive the terminal).
// Each wait lasts at most 2 seconds and 1000 microseconds. There is
// no prompt: just type.
//
//   fifo-chat-server   # the server, in its own terminal
//   MuxTalker          # one terminal per person, same directory
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chat/chat.hpp"
#include "lib/fifo.hpp"

fifo_record A;   // outgoing: our name once, then each line typed
fifo_record A1;  // incoming
int fd1 = -1;    // "SERVER", for writing
int fd = -1;     // our own FIFO, for reading

// Wait up to 2 s + 1000 us for `watched` to become readable; -1 watches
// nothing and only waits. The set and the time-out are made anew each time,
// as select changes both.
static bool wait_readable(int watched) {
    fd_set set;
    FD_ZERO(&set);
    if (watched >= 0) FD_SET(watched, &set);
    timeval timeout{2, 1000};
    int ready = select(watched + 1, &set, nullptr, nullptr, &timeout);
    return ready > 0 && watched >= 0 && FD_ISSET(watched, &set);
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // select looks at descriptor 0, not at stdio's buffer: read the keyboard
    // unbuffered, so that no typed line can hide in the buffer unseen.
    setvbuf(stdin, nullptr, _IONBF, 0);

    char name[sizeof A.sender] = {};  // the rest of the field stays zero
    snprintf(name, sizeof name, "%d", static_cast<int>(getpid()));
    memcpy(A.sender, name, sizeof name);

    // Either FIFO may exist already; then it is simply used.
    mkfifo(name, 0600);
    mkfifo(server_fifo, 0600);

    // Waits until the server reads "SERVER". Never through a symbolic link,
    // and only into a FIFO: a link planted here would have us write into a
    // file of someone else's choosing. Refused, there is nobody to talk to.
    fd1 = open_fifo(server_fifo, O_WRONLY);
    if (fd1 < 0) {
        bool refused = errno == EACCES;  // read before perror may change it
        perror("Server fifo not opened");
        if (refused) return 0;
    }

    strcpy(A.message, sign_on_text);
    (void)!write(fd1, &A, sizeof A);

    // Waits until the server, told by the sign-on, opens our FIFO to write.
    fd = open_fifo(name, O_RDONLY);
    if (fd >= FD_SETSIZE) errno = EMFILE;  // select could not watch it
    if (fd < 0 || fd >= FD_SETSIZE) {
        perror("Client fifo not opened");
        return 0;
    }

    bool keyboard = true;  // false once standard input has ended
    for (;;) {
        // Once the keyboard is gone the wait still paces the loop.
        if (wait_readable(keyboard ? 0 : -1)) {
            // At most 255 characters; an empty line leaves the last message.
            if (scanf("%255[^\n]", A.message) == EOF) {
                keyboard = false;
            } else {
                (void)!write(fd1, &A, sizeof A);
                skip_line();  // the rest of a long line is dropped
            }
        }

        if (wait_readable(fd)) {
            memset(&A1, 0, sizeof A1);
            if (read(fd, &A1, sizeof A1) > 0) print_record(A1);
        }
    }
}
