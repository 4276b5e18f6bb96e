// CapsEchoHost: an upper-case echo server over UDP.
//
// Waits on 127.0.0.1 port 8002, prints every datagram that arrives, turns
// its letters a to z into capitals and sends it back to whoever sent it.
// Its client is CapsEchoCaller, but any UDP sender gets an answer.
//
//   CapsEchoHost &
//   CapsEchoCaller 9001
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "datagram/datagram.hpp"

static constexpr int max_text = 50;

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sockaddr_in server = loopback(8002);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) fail("Socket not created");
    if (bind(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
        fail("Binding error");
    puts("Successful..");

    sockaddr_in client;
    char text[max_text + 1];
    for (;;) {
        puts("waiting...");
        // A longer datagram is cut to the first 50 bytes; the rest is lost.
        socklen_t client_len = sizeof client;
        ssize_t n = recvfrom(sock, text, max_text, 0, reinterpret_cast<sockaddr*>(&client),
                             &client_len);
        if (n < 0) fail("Receiving error");
        text[n] = '\0';
        printf("Receiving: %s\n", text);

        // Text stops at the first NUL: what follows it is neither changed
        // nor sent back.
        to_upper(text);
        if (sendto(sock, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&client),
                   client_len) < 0)
            fail("Sending failed");
    }
}
