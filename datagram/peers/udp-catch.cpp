// udp-catch: an ordinary UDP receiver that shows what reaches it.
//
// Binds to ADDRESS:PORT and prints one line per datagram: the sender, the
// size and the bytes, with control bytes as \xNN and the zero bytes at
// the end left out (HeaderForge's 1472-byte text area is mostly zeros).
// Used to see where BeaconSender's words and HeaderForge's datagrams are
// delivered.
//
//   udp-catch [-n COUNT] ADDRESS PORT
//     -n COUNT  end after COUNT datagrams (default: run until stopped)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/number.hpp"
#include "lib/terminal.hpp"

static void usage() {
    fprintf(stderr, "usage: udp-catch [-n COUNT] ADDRESS PORT\n");
    exit(2);
}

static long number(const char* text, long max) {
    long n = 0;
    if (!whole_number(text, 0, max, &n)) usage();
    return n;
}

// The bytes as a quoted text, trailing zeros dropped, at most `limit` shown.
static std::string shown(const unsigned char* data, size_t len, size_t limit) {
    while (len > 0 && data[len - 1] == 0) --len;
    size_t take = std::min(len, limit);
    std::string text(terminal_text_size(take), '\0');
    text.resize(terminal_text(reinterpret_cast<const char*>(data), take, text.data(), text.size()));
    return "\"" + text + (len > limit ? "\"..." : "\"");
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long count = 0;
    for (int opt; (opt = getopt(argc, argv, "n:")) != -1;) {
        if (opt != 'n') usage();
        count = number(optarg, 1000000);
    }
    if (argc - optind != 2) usage();
    const char* address = argv[optind];

    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(number(argv[optind + 1], 65535)));
    if (inet_pton(AF_INET, address, &self.sin_addr) != 1) {
        fprintf(stderr, "udp-catch: not an IPv4 address: %s\n", address);
        return 2;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 1;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        perror("bind");
        return 1;
    }
    printf("Listening on %s:%u\n", address, ntohs(self.sin_port));

    static unsigned char buf[65536];
    for (long got = 0; count == 0 || got < count; ++got) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("recvfrom");
            return 1;
        }
        char sender[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        printf("From %s:%u, %zd bytes: %s\n", sender, ntohs(from.sin_port), n,
               shown(buf, static_cast<size_t>(n), 200).c_str());
    }
    close(sock);
    return 0;
}
