/* A minimal thread-per-connection TCP echo on 127.0.0.1:PORT: every
 * connection gets a detached thread that receives at most CHUNK bytes at a
 * time and sends them back, until the peer closes. With CHUNK 50 it keeps
 * the same pace per receive as CaseFolder had; with a large CHUNK it is the
 * raw echo a TCP service could reach.
 *
 * With "back" it serves CaseFolder's clients the way CaseFolder does: the
 * accepted connection carries the client's 16-byte IPv4 address, is closed,
 * and the echo runs on a connection made back to that address. Two
 * connections per client, as CaseFolder's cost, so that the two compare.
 *
 * Usage: ref-tcp-echo PORT CHUNK [back] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static size_t chunk;
static int connect_back;

/* The client's address from the control connection `cfd` (closed here),
 * then a connection to it; -1 if either fails. */
static int call_back(int cfd) {
    struct sockaddr_in addr;
    ssize_t n = recv(cfd, &addr, sizeof addr, MSG_WAITALL);
    close(cfd);
    if (n != (ssize_t)sizeof addr) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void* serve(void* arg) {
    int fd = (int)(intptr_t)arg;
    if (connect_back && (fd = call_back(fd)) < 0) return NULL;
    char buf[65536]; /* on the thread's stack, as CaseFolder's block is */
    ssize_t n;
    while ((n = recv(fd, buf, chunk, 0)) > 0) {
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = send(fd, buf + done, (size_t)(n - done), 0);
            if (w <= 0) goto out;
            done += w;
        }
    }
out:
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "back") != 0)) {
        fprintf(stderr, "usage: ref-tcp-echo PORT CHUNK [back]\n");
        return 2;
    }
    chunk = (size_t)atol(argv[2]);
    connect_back = argc == 4;
    if (chunk == 0 || chunk > 65536) return 2;
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr("127.0.0.1");
    self.sin_port = htons((uint16_t)atoi(argv[1]));
    int sfd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(sfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sfd < 0 || bind(sfd, (struct sockaddr*)&self, sizeof self) < 0 || listen(sfd, 10) < 0) {
        perror("ref-tcp-echo");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = accept(sfd, NULL, NULL);
        if (fd < 0) continue;
        pthread_t tid;
        if (pthread_create(&tid, &attr, serve, (void*)(intptr_t)fd) != 0) close(fd);
    }
}
