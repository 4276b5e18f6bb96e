// CaseFolder: a lower-case service that serves its clients by connecting
// back to them.
//
// Listens on 127.0.0.1 port 8002. A client (connectback-client) listens on
// an address of its own, connects here and sends that address as a 16-byte
// IPv4 socket address. For each client a detached thread reads that record,
// connects back to the address and then, for every chunk the client sends
// (at most 50 bytes per receive), sends the same bytes back with the capital
// letters A-Z made small. A chunk that is exactly "end" ends that client's
// thread. Up to 4096 clients are served at once (fewer when the descriptor
// limit is lower); more wait to be accepted until one leaves. Runs until
// interrupted.
//
//   CaseFolder &
//   connectback-client HELLO WORLD
#include "services/casefolder.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/limits.hpp"

static int sfd;

static void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

// ---------------------------------------------------------- the address record

// How long a client may take to send its address record. Only the client's
// own thread waits for it, but a connection that never sends one must not
// hold a thread and a descriptor for ever.
static const int record_wait_seconds = 5;

// Receives the whole 16-byte address record from the control connection.
// False (after saying why) if it fails, times out or the client closes it
// short.
static bool get_address(int cfd, sockaddr_in* addr) {
    timeval wait{record_wait_seconds, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = recv(cfd, addr, sizeof *addr, MSG_WAITALL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fprintf(stderr, "Could not get address: none arrived within %d s\n", record_wait_seconds);
        return false;
    }
    if (n < 0) {
        perror("Could not get address");
        return false;
    }
    if (n < static_cast<ssize_t>(sizeof *addr)) {
        fprintf(stderr, "Could not get address: only %zd of %zu bytes arrived\n", n, sizeof *addr);
        return false;
    }
    return true;
}

// We connect only back to the host the control connection came from, as an
// FTP server does for its data connections: otherwise anyone could make the
// service open connections to, and send data at, a third party.
static bool address_is_clients(int cfd, const sockaddr_in& addr) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(cfd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        perror("Could not get address");
        return false;
    }
    if (addr.sin_family != AF_INET || addr.sin_addr.s_addr != peer.sin_addr.s_addr) {
        fprintf(stderr, "Could not get address: not an IPv4 address of the client's own host\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the chunks

// A chunk is what one receive of at most 50 bytes returns: the first 50
// bytes queued, or all of them if fewer are. So one receive of a multiple of
// 50 that returns n bytes holds exactly the chunks that 50-byte receives in
// a row would have returned: n / 50 chunks of 50, then the last n % 50 bytes
// as one more, if any. A block at a time cuts the stream where they would
// have, at a fraction of the system calls.
static constexpr size_t chunk_size = 50;
static constexpr size_t block_size = 1310 * chunk_size;  // 65500 bytes
static_assert(block_size % chunk_size == 0);

// A chunk, read as text up to its first NUL, that is exactly "end".
static bool is_end(const char* chunk, size_t n) {
    return n >= 3 && std::memcmp(chunk, "end", 3) == 0 && (n == 3 || chunk[3] == '\0');
}

// A-Z become a-z, every other byte stays. No branch per byte, so the
// compiler turns the loop into vector instructions.
static void to_lower(char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        bytes[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
}

// How long a send may wait for a client to take our answers. A client may
// type as slowly as it likes, but one that sends and never reads would
// otherwise hold its thread in a send for ever.
static const int send_wait_seconds = 10;

// Sends the answers; false once the client has gone or has taken none of
// them for send_wait_seconds (the connection's SO_SNDTIMEO), said on stderr.
// A blocking send returns fewer bytes than asked only when that time ran out
// with part of them sent (this program catches no signal): the client had
// taken nothing more for that long, so that ends it as well.
static bool send_answers(int fd, const char* data, size_t len) {
    ssize_t n;
    do {
        n = send(fd, data, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        fprintf(stderr, "Could not send: the client read nothing for %d s\n", send_wait_seconds);
    return false;  // otherwise the client has gone: nothing to say
}

// Answers the client's chunks until "end", a closed connection or a failure.
static void serve(int fd) {
    static_assert(block_size <= 65536, "the block lives on the thread's stack");
    char block[block_size];
    for (;;) {
        ssize_t got = recv(fd, block, sizeof block, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // the client closed the connection, or it failed
        size_t n = static_cast<size_t>(got);

        // The chunks before an "end" chunk are answered; "end" itself is not.
        size_t answered = n;
        for (size_t at = 0; at < n; at += chunk_size) {
            if (is_end(block + at, std::min(chunk_size, n - at))) {
                answered = at;
                break;
            }
        }
        to_lower(block, answered);
        // Exactly the bytes received, converted, and no terminator.
        if (answered > 0 && !send_answers(fd, block, answered)) return;
        if (answered == n) continue;

        // "end": the thread ends. Had we received chunk by chunk, bytes
        // behind "end" would still be queued, unread, and closing would reset
        // the connection; so it does here too.
        size_t behind = n - answered - std::min(chunk_size, n - answered);
        if (behind > 0) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return;
    }
}

// --------------------------------------------------------------- the threads

// How many clients are served at once, at most. Each holds a thread and one
// descriptor (the control connection, then the one back); without a bound
// anyone could open sessions until the service runs out of either and drops
// clients at random. 4096 holds the benchmarks' 2000 clients twice over; a
// lower descriptor limit (ulimit -n) lowers it, keeping spare_descriptors
// for the standard streams, the listening socket and the C library. A
// client beyond it waits in the listen backlog until one leaves.
static const int most_clients = 4096;
static const int spare_descriptors = 16;
static int client_cap;

static pthread_mutex_t clients_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t client_left = PTHREAD_COND_INITIALIZER;
static int clients;  // being served now, guarded by clients_lock

static int cap_from_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return most_clients;
    long room = static_cast<long>(files.rlim_cur) - spare_descriptors;
    return static_cast<int>(std::clamp(room, 1L, static_cast<long>(most_clients)));
}

// Before each accept: wait while the cap is reached, saying so once each
// time it is reached.
static void wait_for_room() {
    pthread_mutex_lock(&clients_lock);
    if (clients >= client_cap)
        fprintf(stderr, "Serving %d clients, the most at once: new clients wait until one leaves\n",
                clients);
    while (clients >= client_cap) pthread_cond_wait(&client_left, &clients_lock);
    ++clients;
    pthread_mutex_unlock(&clients_lock);
}

static void client_done() {
    pthread_mutex_lock(&clients_lock);
    --clients;
    pthread_cond_signal(&client_left);
    pthread_mutex_unlock(&clients_lock);
}

// One client, from its control connection on. Reading the address record
// here, in the client's own thread rather than in the accepting one, means
// a client that is slow to send it, or never does, delays nobody but itself.
static void serve_client(int cfd) {
    sockaddr_in addr{};
    // The control connection carries the address record and nothing more,
    // so it is closed as soon as the record is in.
    bool ok = get_address(cfd, &addr) && address_is_clients(cfd, addr);
    close(cfd);
    if (!ok) return;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("Could not connect");
        close_fd(fd);
        return;
    }
    timeval wait{send_wait_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    serve(fd);
    close(fd);
}

// A client's thread: arg is its control connection.
static void* func(void* arg) {
    serve_client(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    client_done();
    return nullptr;
}

static void start_thread(int cfd) {
    // Detached: nobody waits for a client's thread, it ends by itself.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(cfd));
    int err = pthread_create(&tid, &attr, func, arg);
    if (err != 0) {
        // That client is not served; the others go on.
        fprintf(stderr, "Could not start a thread: %s\n", strerror(err));
        close(cfd);
        client_done();
    }
    pthread_attr_destroy(&attr);
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that leaves while we send to it must cost only its own
    // thread: without this, SIGPIPE would end the whole service.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    client_cap = cap_from_limit();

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
        wait_for_room();
        int cfd = accept(sfd, nullptr, nullptr);
        if (cfd < 0) {
            int err = errno;
            perror("Could not accept");
            client_done();
            // Out of descriptors or memory the next accept fails the same
            // way at once: pause rather than spin until some are freed.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) sleep(1);
            continue;
        }
        puts("Accepted..");
        start_thread(cfd);
    }
}
