// PayloadTap: shows the text of every UDP datagram addressed to 127.0.0.1.
//
// A raw socket for UDP gets a copy of each such datagram, IPv4 header and
// all, whatever its port: HeaderForge's, the echo pair's, anyone's. The
// first 100 bytes are taken and the text read 28 bytes in, behind a
// 20-byte IPv4 header and the UDP header. Needs the privilege to open raw
// sockets (run as root). Control bytes in the text are shown as \xNN.
//
//   PayloadTap &
//   HeaderForge
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "datagram/datagram.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Not checked: without the privilege the bind and the receive report it.
    int sock = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);

    // Bound to 127.0.0.1 the socket sees only datagrams addressed there; the
    // port means nothing to a raw socket.
    sockaddr_in self = loopback(8000);
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) perror("Could not bind");

    char datagram[tap_receive_size];
    sockaddr_in sender;
    for (;;) {
        socklen_t sender_len = sizeof sender;
        ssize_t n = recvfrom(sock, datagram, sizeof datagram, 0,
                             reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing arrived, so nothing is shown; a socket that cannot
            // receive (one that never opened, say) will not start to.
            perror("Could not receive");
            return 0;
        }
        print_payload(stdout, datagram, n);
    }
}
