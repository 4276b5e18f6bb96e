// Client: the demo sender of the raw-IP transport.
//
// Connects from 127.0.0.1 to the accepting peer at 127.0.0.2 with the
// three-segment handshake, sends it one data segment holding "this is a
// message" and ends. Needs the privilege to open raw sockets (run as root).
//
//   accept-peer &      # the accepting side, on 127.0.0.2
//   Client
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "transport/transport.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Neither the socket nor the bind is checked: without the privilege the
    // handshake's receives fail and say so, again and again.
    int sock = socket(AF_INET, SOCK_RAW, transport_protocol);

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    local.sin_port = 0;  // raw sockets have no ports

    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr("127.0.0.2");
    peer.sin_port = 0;

    // Bound to 127.0.0.1, the socket only sees datagrams addressed there.
    bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);

    my_connect(sock, 8000, 8002, &peer, sizeof peer);

    char message[100] = "this is a message";
    my_send(sock, 8000, 8002, message, static_cast<int>(std::strlen(message)), &peer, sizeof peer);
    return 0;
}
