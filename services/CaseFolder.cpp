// CaseFolder: a lower-case service that serves its clients by connecting
// back to them.
//
// Listens on 127.0.0.1 port 8002. A client (connectback-client) listens on
// an address of its own, connects here and sends that address as a 16-byte
// IPv4 socket address. For each client a detached thread connects back to
// that address and then, for every chunk the client sends (at most 50 bytes
// per receive), sends the same bytes back with the capital letters A-Z made
// small. A chunk that is exactly "end" ends that client's thread. Any number
// of clients are served at once. Runs until interrupted.
//
//   CaseFolder &
//   connectback-client HELLO WORLD
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/casefolding.hpp"

static int sfd;  // the listening socket

// The address record of the newest control connection. Every thread gets a
// copy of its own before the next record is received here, so a later
// client's address never reaches an earlier client's thread.
static sockaddr_in cl_addr;

static void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

// Sends all n bytes; false once the client has gone.
static bool send_all(int fd, const char* buf, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, buf, n, 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        buf += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// One client's thread: arg is its own heap copy of the address record.
static void* func(void* arg) {
    sockaddr_in addr = *static_cast<sockaddr_in*>(arg);
    std::free(arg);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("Could not connect");
        close_fd(fd);
        return nullptr;
    }

    char chunk[51];  // 50 bytes and room for a NUL behind them
    for (;;) {
        ssize_t n = recv(fd, chunk, 50, 0);
        if (n <= 0) break;  // the client closed the connection, or it failed
        chunk[n] = '\0';
        // "end" (as text, up to the first NUL) ends us only as a chunk of its
        // own; "end\n", or "end" in one receive with more text, is converted.
        if (std::strcmp(chunk, "end") == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(chunk[i]);
            if (c >= 'A' && c <= 'Z') chunk[i] = static_cast<char>(c + 32);
        }
        // Exactly the bytes received, converted, and no terminator.
        if (!send_all(fd, chunk, static_cast<size_t>(n))) break;
    }
    close(fd);
    return nullptr;
}

// How long a client may take to send its address record. The record is
// read here, in the only thread that accepts: a client that sent part of it
// and then stalled would otherwise keep every later client waiting.
static const int record_wait_seconds = 5;

// Receives the whole 16-byte address record from the control connection.
// False (after saying why) if it fails, times out or the client closes it
// short.
static bool get_address(int cfd) {
    timeval wait{record_wait_seconds, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = recv(cfd, &cl_addr, sizeof cl_addr, MSG_WAITALL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fprintf(stderr, "Could not get address: none arrived within %d s\n", record_wait_seconds);
        return false;
    }
    if (n < 0) {
        perror("Could not get address");
        return false;
    }
    if (n < static_cast<ssize_t>(sizeof cl_addr)) {
        fprintf(stderr, "Could not get address: only %zd of %zu bytes arrived\n", n,
                sizeof cl_addr);
        return false;
    }
    return true;
}

// We connect only back to the host the control connection came from, as an
// FTP server does for its data connections: otherwise anyone could make the
// service open connections to, and send data at, a third party.
static bool address_is_clients(int cfd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(cfd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        perror("Could not get address");
        return false;
    }
    if (cl_addr.sin_family != AF_INET || cl_addr.sin_addr.s_addr != peer.sin_addr.s_addr) {
        fprintf(stderr, "Could not get address: not an IPv4 address of the client's own host\n");
        return false;
    }
    return true;
}

static void start_thread() {
    auto* own = static_cast<sockaddr_in*>(std::malloc(sizeof cl_addr));
    if (!own) return;
    std::memcpy(own, &cl_addr, sizeof cl_addr);

    // Detached: nobody waits for a client's thread, it ends by itself.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (pthread_create(&tid, &attr, func, own) != 0) std::free(own);  // that client is not served
    pthread_attr_destroy(&attr);
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that leaves while we send to it must cost only its own
    // thread: without this, SIGPIPE would end the whole service.
    signal(SIGPIPE, SIG_IGN);

    sfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sfd < 0) {
        perror("Could not create socket");
        exit(0);
    }
    // Control connections that we close linger in TIME_WAIT for a minute;
    // they must not keep a restarted service from binding its port.
    int on = 1;
    setsockopt(sfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr("127.0.0.1");
    self.sin_port = htons(casefolder_port);
    if (bind(sfd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        perror("Could not bind");
        exit(0);
    }
    if (listen(sfd, 10) < 0) {
        printf("Could not listen");
        exit(0);
    }

    for (;;) {
        int cfd = accept(sfd, nullptr, nullptr);
        if (cfd < 0) {
            int err = errno;
            perror("Could not accept");
            // Out of descriptors or memory the next accept fails the same
            // way at once: pause rather than spin until some are freed.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) sleep(1);
            continue;
        }
        puts("Accepted..");
        // The control connection carries the address record and nothing
        // more, so it is closed as soon as the record is in.
        bool ok = get_address(cfd) && address_is_clients(cfd);
        close(cfd);
        if (ok) start_thread();
    }
}
