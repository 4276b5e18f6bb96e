// CapsEchoHost: an upper-case echo server over UDP.
//
// Waits on 127.0.0.1 port 8002, prints every datagram that arrives, turns
// its letters a to z into capitals and sends it back to whoever sent it.
// Its client is CapsEchoCaller, but any UDP sender gets an answer. What is
// printed shows control bytes as \xNN, so no sender can drive the
// terminal; the answer carries the bytes as they came.
//
//   CapsEchoHost &
//   CapsEchoCaller 9001
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "datagram/datagram.hpp"
#include "lib/fail.hpp"
#include "lib/terminal.hpp"

static constexpr int max_text = 50;

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sockaddr_in server = loopback(8002);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) fail("Socket not created", 0);
    if (bind(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
        fail("Binding error", 0);
    puts("Successful..");

    puts("waiting...");
    sockaddr_in client;
    char text[max_text + 1];
    for (;;) {
        // A longer datagram is cut to the first 50 bytes; the rest is lost.
        socklen_t client_len = sizeof client;
        ssize_t n =
            recvfrom(sock, text, max_text, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n < 0) fail("Receiving error", 0);
        text[n] = '\0';
        // Text stops at the first NUL: what follows it is neither shown,
        // changed nor sent back.
        //
        // Print, convert, send, in that order: once the answer is out, the
        // caller may print it, and our "Receiving: ..." line must exist by
        // then. So the line goes out before the answer, and the next
        // "waiting..." after it: two writes per datagram.
        char shown[terminal_text_size(max_text)];
        terminal_text(text, strlen(text), shown, sizeof shown);
        printf("Receiving: %s\n", shown);

        to_upper(text);
        if (sendto(sock, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&client), client_len) <
            0)
            fail("Sending failed", 0);
        puts("waiting...");
    }
}
