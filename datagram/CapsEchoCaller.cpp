// CapsEchoCaller: the interactive client of CapsEchoHost.
//
// Binds to 127.0.0.1 at the port given on the command line, sends every line
// typed (at most 50 characters) to CapsEchoHost on 127.0.0.1 port 8002 and
// prints the upper-case answer. An empty line sends the last answer again.
// Ends at end of input.
//
//   CapsEchoHost &
//   CapsEchoCaller 9001        # a second caller needs a port of its own
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "datagram/datagram.hpp"
#include "lib/fail.hpp"
#include "lib/terminal.hpp"

static constexpr int max_text = 50;

static bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        puts("Usage ./CapsEchoCaller [PORT_NO]");
        return 0;
    }

    sockaddr_in self = loopback(port_arg(argv[1]));
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) fail("Socket not created", 0);
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) fail("Binding error", 0);

    const sockaddr_in server = loopback(8002);

    // The text buffer outlives each line: an empty line reads nothing into
    // it, so what it held (the last answer) is sent again.
    char text[max_text + 1] = "";
    for (;;) {
        puts("Enter a string");
        if (scanf("%50[^\n]", text) == EOF) break;

        if (sendto(sock, text, strlen(text), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server) < 0)
            fail("Sending failed", 0);
        puts("Sent..");

        // Only the server may answer. Anyone can send to our port, so a
        // datagram from another address is dropped unseen; it neither
        // counts as the answer nor changes where the next line goes.
        char answer[max_text + 1];
        ssize_t n;
        for (;;) {
            sockaddr_in from;
            socklen_t from_len = sizeof from;
            n = recvfrom(sock, answer, max_text, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) fail("Reading error!", 0);
            if (from_len == sizeof from && same_endpoint(from, server)) break;
        }
        std::memcpy(text, answer, static_cast<size_t>(n));
        text[n] = '\0';
        char shown[terminal_text_size(sizeof text)];
        terminal_text(text, strlen(text), shown, sizeof shown);
        printf("Received: %s\n", shown);

        // Drop what is left of the typed line (beyond 50 characters) and its
        // newline; at end of input the next read ends the program.
        int c;
        while ((c = getchar()) != '\n' && c != EOF) {
        }
    }
    return 0;
}
