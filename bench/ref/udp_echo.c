/* The physical floor of a UDP echo: receive a datagram on 127.0.0.1:8002,
 * send the same bytes back to its sender, nothing else. CapsEchoHost's
 * round trips are measured against this loop.
 *
 * With the argument "print" it also prints what CapsEchoHost prints, in the
 * same order and with the same line-buffered writes ("waiting..." before each
 * receive, "Receiving: TEXT" before each answer): the floor for a program
 * that must say so for every datagram. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    int print = argc > 1 && strcmp(argv[1], "print") == 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sockaddr_in self, peer;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr("127.0.0.1");
    self.sin_port = htons(8002);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, (struct sockaddr*)&self, sizeof self) < 0) {
        perror("ref-udp-echo");
        return 1;
    }
    char buf[51];
    for (;;) {
        if (print) puts("waiting...");
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(sock, buf, 50, 0, (struct sockaddr*)&peer, &len);
        if (n < 0) continue;
        buf[n] = '\0';
        if (print) printf("Receiving: %s\n", buf);
        sendto(sock, buf, (size_t)n, 0, (struct sockaddr*)&peer, len);
    }
}
