// udp-say: an ordinary UDP sender.
//
// Sends every line of standard input, without its newline, as one datagram
// to ADDRESS:PORT from a port the system picks, and says so. Ends at end of
// input. Used to feed BeaconListener, which BeaconSender's words never reach.
//
//   udp-say ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/number.hpp"

static void usage() {
    fprintf(stderr, "usage: udp-say ADDRESS PORT\n");
    exit(2);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) usage();

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &dest.sin_addr) != 1) {
        fprintf(stderr, "udp-say: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    long port = 0;
    if (!whole_number(argv[2], 0, 65535, &port)) usage();
    dest.sin_port = htons(static_cast<uint16_t>(port));

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 1;
    }
    printf("Sending lines to %s:%ld\n", argv[1], port);

    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, stdin)) >= 0) {
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (sendto(sock, line, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest) < 0)
            perror("sendto");
        else
            printf("Sent %zd bytes\n", len);
    }
    free(line);
    close(sock);
    return 0;
}
