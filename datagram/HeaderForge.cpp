// HeaderForge: builds whole IPv4/UDP datagrams by hand, headers included.
//
// Every line typed goes into the text area of a 1500-byte datagram from
// 127.0.0.1 to 127.0.0.1 port 8000, which is sent through a raw socket with
// IP_HDRINCL. The buffer is never cleared, so a short line leaves the tail
// of a longer earlier one behind its NUL. PayloadTap shows the text; so does
// any ordinary UDP socket on 127.0.0.1 port 8000. Needs the privilege to
// open raw sockets (run as root). Ends at end of input.
//
//   PayloadTap &
//   udp-catch 127.0.0.1 8000 &
//   HeaderForge
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "datagram/datagram.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Neither result is checked: without the privilege the socket is -1,
    // the bind says so and every send fails with its own message.
    int sock = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    int on = 1;
    setsockopt(sock, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);

    sockaddr_in local = loopback(0);  // raw sockets have no ports
    sockaddr_in dest = loopback(forge_port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) perror("Could not bind");

    unsigned char packet[packet_size];
    std::memset(packet, 0, sizeof packet);
    char* text = reinterpret_cast<char*>(packet + text_offset);

    for (;;) {
        puts("Enter a string");
        // At most 1471 characters and the NUL behind them; an empty line
        // reads nothing, so the previous text is sent again.
        if (scanf("%1471[^\n]", text) == EOF) break;

        fill_headers(packet);

        int c;
        while ((c = getchar()) != '\n' && c != EOF) {
        }

        if (sendto(sock, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest) < 0)
            perror("Could not send!");
    }
    return 0;
}
