// PoolWatcher: the client of the pre-forked greeting server.
//
// Connects to 127.0.0.1 port 8000 and, once a second, prints what has
// arrived on the connection, at most 50 bytes at a time. Served by one of
// PoolHost's children it shows "Hello from child: N" once a second; served by
// the parent, 50 bytes of "Hello from parent" run together; as a fifth
// client it waits and prints nothing. It sends nothing and runs until it is
// interrupted.
//
//   PoolHost &
//   PoolWatcher
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/fail.hpp"
#include "lib/terminal.hpp"

static int sfd;

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sfd < 0) fail("Socket not created", 0);

    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    server.sin_port = htons(8000);
    if (connect(sfd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
        fail("Connect failed", 0);

    // The stream carries no boundaries: a chunk is whatever has arrived, up
    // to 50 bytes, with room behind it for the terminating NUL.
    char chunk[51];
    for (;;) {
        ssize_t n = recv(sfd, chunk, sizeof chunk - 1, 0);
        if (n < 0) n = 0;  // once the server has gone: an empty reading
        chunk[n] = '\0';
        char shown[terminal_text_size(sizeof chunk)];
        terminal_text(chunk, strlen(chunk), shown, sizeof shown);
        printf("Reading: %s\n", shown);
        sleep(1);
    }
}
