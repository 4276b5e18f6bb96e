// live-source: a live telecast for the newsroom readers.
//
// Listens on 127.0.0.1:PORT. To each reader that connects it sends the
// telecast one chunk at a time and then "end", and closes. A reader takes
// one receive a second, so the chunks are sent a pause apart (2 seconds by
// default), each to arrive alone in one receive; "end" too.
//
//   live-source [-i MILLISECONDS] [-c COUNT] PORT [CHUNK...]
//     CHUNK  the telecast, at most 100 bytes each (default: a match report)
//     -i     pause between chunks in milliseconds (default 2000)
//     -c     end after COUNT telecasts (default: serve until stopped)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "newsroom/newsroom.hpp"
#include "newsroom/peers/number_arg.hpp"

static void usage() {
    fputs("usage: live-source [-i MILLISECONDS] [-c COUNT] PORT [CHUNK...]\n", stderr);
    exit(2);
}

static void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

// One chunk in one send; MSG_NOSIGNAL: a reader that went away ends this
// telecast, not the source.
static bool send_chunk(int fd, const char* chunk) {
    size_t len = strlen(chunk);
    if (send(fd, chunk, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        perror("live-source: send");
        return false;
    }
    printf("Sent: \"%s\"\n", chunk);
    return true;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long interval = 2000, count = 0;
    for (int opt; (opt = getopt(argc, argv, "i:c:")) != -1;) {
        switch (opt) {
            case 'i':
                interval = number_arg(optarg, 0, 60000, usage);
                break;
            case 'c':
                count = number_arg(optarg, 1, 1000000, usage);
                break;
            default:
                usage();
        }
    }
    if (optind >= argc) usage();
    int port = static_cast<int>(number_arg(argv[optind], 1, 65535, usage));

    static const char* const match_report[] = {"Live from the stadium: kick-off! ",
                                               "Goal for the home side, 1-0. ",
                                               "Full time: the home side wins. "};
    const char* const* chunks = argv + optind + 1;
    int chunk_count = argc - optind - 1;
    if (chunk_count == 0) {
        chunks = match_report;
        chunk_count = 3;
    }
    for (int i = 0; i < chunk_count; ++i)
        if (strlen(chunks[i]) > chunk_size) {
            fprintf(stderr, "live-source: a chunk holds at most %zu bytes\n", chunk_size);
            return 2;
        }

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd == -1) {
        perror("live-source: socket");
        return 1;
    }
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&self), sizeof self) == -1 || listen(lfd, 5) == -1) {
        perror("live-source: bind/listen");
        return 1;
    }
    printf("Live source on 127.0.0.1:%d\n", port);

    for (long served = 0; count == 0 || served < count; ++served) {
        sockaddr_in reader{};
        socklen_t len = sizeof reader;
        int fd = accept(lfd, reinterpret_cast<sockaddr*>(&reader), &len);
        if (fd == -1) {
            if (errno != EINTR) perror("live-source: accept");
            --served;
            continue;
        }
        printf("Telecast to %s:%d\n", inet_ntoa(reader.sin_addr), ntohs(reader.sin_port));
        bool ok = true;
        for (int i = 0; i < chunk_count; ++i) {
            if (!(ok = send_chunk(fd, chunks[i]))) break;
            pause_ms(interval);
        }
        if (ok) send_chunk(fd, "end");
        close(fd);
    }
    close(lfd);
    return 0;
}
