// BeaconSender: sends every word typed as one UDP datagram to 127.0.255.255
// port 8001.
//
// The socket is allowed to broadcast, but 127.0.255.255 lies inside the
// loopback network 127.0.0.0/8, which Linux routes as local addresses: the
// datagram is delivered like any unicast one to a socket bound to
// 127.0.255.255 (or to any address) at port 8001, never to a socket bound
// to 127.0.0.1 such as BeaconListener's. Ends at end of input.
//
//   udp-catch 127.0.255.255 8001 &
//   BeaconSender
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Not checked here: a socket that failed shows itself at the setsockopt.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        perror("Error in setting broadcast");
        return 0;
    }
    puts("Done!..");

    // No bind: the system picks our source address and port.
    sockaddr_in dest;
    std::memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = inet_addr("127.0.255.255");
    dest.sin_port = htons(8001);

    char address[16];
    inet_ntop(AF_INET, &dest.sin_addr, address, sizeof address);
    printf("The address is = %s\n", address);

    // A word longer than the buffer is read, and sent, in pieces of 99
    // bytes; white space is never sent.
    char word[100];
    while (scanf("%99s", word) == 1) {
        if (sendto(sock, word, strlen(word), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) <
            0)
            perror("Could not send");
        else
            puts("Success..");
    }
    return 0;
}
