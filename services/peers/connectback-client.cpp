// connectback-client: a client of CaseFolder, the connect-back lower-case
// service on 127.0.0.1:8002.
//
// Listens on an address of its own, connects to the service and sends that
// address as a 16-byte socket address, then waits for the service to connect
// back. Over that connection it sends each text (the arguments, or else each
// line typed on standard input) in chunks of at most 50 bytes, prints what
// comes back for each chunk on a line of its own, and finishes by sending
// "end" as a chunk of its own (also when "end" is typed).
//
//   connectback-client [-a ADDRESS] [-p PORT] [TEXT...]
//     -a ADDRESS  the address to listen on and connect from (default 127.0.0.1)
//     -p PORT     the port to listen on (default: one the system picks)
//
// Exits 0 after "end", 1 when the service cannot be reached or goes away.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fail.hpp"
#include "lib/io.hpp"
#include "lib/number.hpp"
#include "lib/terminal.hpp"
#include "services/casefolder.hpp"

static constexpr size_t chunk_max = 50;        // what the service takes in one receive
static constexpr int patience_ms = 10 * 1000;  // for the service to connect back or answer

static int data_fd = -1;  // the connection the service made back to us

static void usage() {
    fprintf(stderr, "usage: connectback-client [-a ADDRESS] [-p PORT] [TEXT...]\n");
    exit(2);
}

static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, patience_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// The service ends a session on a chunk that reads "end" as text (up to
// its first NUL); sending one ends ours as well.
static bool is_end(const std::string& chunk) {
    return std::strcmp(chunk.c_str(), "end") == 0;
}

// Sends one chunk and prints the converted bytes that come back for it.
static void exchange(const std::string& chunk) {
    if (!send_all(data_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) fail("send", 1);
    std::string reply(chunk.size(), '\0');
    size_t have = 0;
    while (have < reply.size()) {
        if (!wait_readable(data_fd)) {
            fprintf(stderr, "connectback-client: no answer from the service\n");
            exit(1);
        }
        ssize_t n = recv(data_fd, reply.data() + have, reply.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("recv", 1);
        if (n == 0) {
            fprintf(stderr, "connectback-client: the service closed the connection\n");
            exit(1);
        }
        have += static_cast<size_t>(n);
    }
    std::string shown(terminal_text_size(reply.size()), '\0');
    shown.resize(terminal_text(reply.data(), reply.size(), shown.data(), shown.size()));
    puts(shown.c_str());
}

// Sends a text in chunks of at most 50 bytes; false once "end" was sent.
static bool send_text(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += chunk_max) {
        std::string chunk = text.substr(at, chunk_max);
        if (is_end(chunk)) return false;
        exchange(chunk);
    }
    return true;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* address = "127.0.0.1";
    long port = 0;
    for (int opt; (opt = getopt(argc, argv, "a:p:")) != -1;) {
        switch (opt) {
            case 'a':
                address = optarg;
                break;
            case 'p':
                if (!whole_number(optarg, 0, 65535, &port)) usage();
                break;
            default:
                usage();
        }
    }

    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &self.sin_addr) != 1) {
        fprintf(stderr, "connectback-client: not an IPv4 address: %s\n", address);
        return 2;
    }

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) fail("socket", 1);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) fail("bind", 1);
    if (listen(lfd, 1) < 0) fail("listen", 1);
    // The address record is our listening address as the system completed it.
    sockaddr_in record{};
    socklen_t len = sizeof record;
    if (getsockname(lfd, reinterpret_cast<sockaddr*>(&record), &len) < 0) fail("getsockname", 1);
    printf("Listening on %s:%u\n", address, ntohs(record.sin_port));

    // The control connection leaves from the same address, since the
    // service connects back only to the host a request comes from.
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cfd < 0) fail("socket", 1);
    sockaddr_in from = self;
    from.sin_port = 0;
    if (bind(cfd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) fail("bind", 1);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_addr.s_addr = inet_addr("127.0.0.1");
    service.sin_port = htons(casefolder_port);
    // CaseFolder says nothing when it is up, so give one started a moment
    // ago a few seconds to open its port.
    for (int tries = 1; connect(cfd, reinterpret_cast<sockaddr*>(&service), sizeof service) < 0;
         ++tries) {
        if (errno != ECONNREFUSED || tries == 50) fail("connect to 127.0.0.1:8002", 1);
        usleep(200 * 1000);
    }
    if (!send_all(cfd, &record, sizeof record, MSG_NOSIGNAL)) fail("send", 1);
    puts("Sent my address to 127.0.0.1:8002");

    if (!wait_readable(lfd)) {
        fprintf(stderr, "connectback-client: the service did not connect back\n");
        return 1;
    }
    sockaddr_in peer{};
    len = sizeof peer;
    data_fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (data_fd < 0) fail("accept", 1);
    close(lfd);
    close(cfd);  // the service reads nothing more from it
    printf("Connected back from %s\n", inet_ntoa(peer.sin_addr));

    bool going = true;
    for (int i = optind; going && i < argc; ++i) going = send_text(argv[i]);
    if (optind == argc) {
        // Typed lines, without their line ends; empty lines send nothing.
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while (going && (n = getline(&line, &cap, stdin)) >= 0) {
            if (n > 0 && line[n - 1] == '\n') --n;
            going = send_text(std::string(line, static_cast<size_t>(n)));
        }
        free(line);
    }

    if (!send_all(data_fd, "end", 3, MSG_NOSIGNAL)) fail("send", 1);
    puts("Sent end");
    close(data_fd);
    return 0;
}
