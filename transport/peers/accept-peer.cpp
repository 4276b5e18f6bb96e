// accept-peer: the accepting side of the raw-IP transport.
//
// Owns an address (127.0.0.2 by default), takes a connection request with
// my_accept and then prints every data segment that arrives. A connection
// request that comes later (another Client) is answered the same way, so
// every caller gets its accept. Needs the privilege to open raw sockets.
//
//   accept-peer [-a ADDRESS] [-n COUNT]
//     -a ADDRESS  the address to own (default 127.0.0.2)
//     -n COUNT    end after COUNT data segments (default: run until stopped)
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/terminal.hpp"
#include "transport/transport.hpp"

// Whether the datagram waiting on the socket is a connection request; it
// stays queued for the call that takes it.
static bool next_is_request(int sock) {
    unsigned char buf[receive_buffer_size];
    ssize_t n;
    do n = recv(sock, buf, sizeof buf, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    size_t seg_len = 0;
    const unsigned char* seg =
        n > 0 ? find_segment(buf, static_cast<size_t>(n), &seg_len) : nullptr;
    return seg && seg_len > offsetof(segment_header, req_flag) &&
           seg[offsetof(segment_header, req_flag)] != 0;
}

static void usage() {
    fprintf(stderr, "usage: accept-peer [-a ADDRESS] [-n COUNT]\n");
    exit(2);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* address = "127.0.0.2";
    long count = 0;
    for (int opt; (opt = getopt(argc, argv, "a:n:")) != -1;) {
        char* end = nullptr;
        switch (opt) {
            case 'a':
                address = optarg;
                break;
            case 'n':
                count = strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || count < 0) usage();
                break;
            default:
                usage();
        }
    }

    int sock = socket(AF_INET, SOCK_RAW, transport_protocol);
    if (sock < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &self.sin_addr) != 1) {
        fprintf(stderr, "accept-peer: not an IPv4 address: %s\n", address);
        return 2;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        perror("bind");
        return 1;
    }
    printf("Waiting for a connection request on %s\n", address);

    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    my_accept(sock, 8002, 8000, &peer, &peer_len);

    // The payload's length does not travel: take all a segment can hold and
    // show it as text up to its first zero byte.
    for (long n = 1; count == 0 || n <= count; ++n) {
        if (next_is_request(sock)) {
            peer_len = sizeof peer;
            my_accept(sock, 8002, 8000, &peer, &peer_len);
            --n;  // a handshake is no data segment
            continue;
        }
        char text[max_payload + 1] = {};
        peer_len = sizeof peer;
        my_receive(sock, 8002, 8000, text, static_cast<int>(max_payload), &peer, &peer_len);
        char shown[terminal_text_size(sizeof text)];
        terminal_text(text, strlen(text), shown, sizeof shown);
        printf("Data from %s: \"%s\" (seq %d)\n", inet_ntoa(peer.sin_addr), shown, seq);
    }
    close(sock);
    return 0;
}
