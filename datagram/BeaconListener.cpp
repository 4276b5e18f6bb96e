// BeaconListener: prints every UDP datagram that arrives at 127.0.0.1 on
// the port given on the command line.
//
// Only datagrams addressed to 127.0.0.1 reach it. BeaconSender's words go to
// 127.0.255.255, a different local address, so they pass it by even on port
// 8001; any plain UDP sender to 127.0.0.1 at its port is heard. Shows at
// most 20 bytes of each datagram, up to its first NUL, control bytes as
// \xNN: anyone may send one, and none may drive the terminal.
//
//   BeaconListener 8001 &
//   udp-say 127.0.0.1 8001
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "datagram/datagram.hpp"
#include "lib/terminal.hpp"

static constexpr int max_text = 20;

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        puts("Usage ./BeaconListener [PORT]");
        return 0;
    }

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        perror("Error in setting broadcast");
        return 0;
    }
    puts("Done!..");

    sockaddr_in self = loopback(port_arg(argv[1]));
    // A failed bind is reported, and we wait all the same: the socket then
    // hears nothing, quietly.
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) perror("Could not bind");

    sockaddr_in sender;
    char text[max_text + 1];
    for (;;) {
        socklen_t sender_len = sizeof sender;
        // The rest of a datagram longer than 20 bytes is lost.
        ssize_t n =
            recvfrom(sock, text, max_text, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing arrived, so nothing is shown; a socket that cannot
            // receive will not start to, so stop rather than spin.
            perror("Could not receive");
            return 0;
        }
        text[n] = '\0';
        char shown[terminal_text_size(sizeof text)];
        terminal_text(text, strlen(text), shown, sizeof shown);
        printf("Reading: %s\n", shown);
    }
}
