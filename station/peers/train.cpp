// train: a train arriving at the station.
//
// Connects to the station master on 127.0.0.1 port 8000 (giving one that is
// just starting a few seconds), waits for its 16-byte reply (the socket
// address of a free platform) and prints where to go. The connection is
// accepted into the station's backlog at once, so a train may wait here for
// a long time while every platform is busy.
//
//   train [NAME]      NAME labels the lines (default: the process id)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "station/station.hpp"

// A connection to the station master, or -1 with errno set.
static int reach_station() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    sockaddr_in station{};
    station.sin_family = AF_INET;
    station.sin_port = htons(station_port);
    station.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&station), sizeof station) == -1) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 2) {
        fprintf(stderr, "usage: train [NAME]\n");
        return 2;
    }
    std::string name = argc == 2 ? argv[1] : std::to_string(getpid());

    // A station master that is just starting may not listen yet: give it a
    // few seconds before giving up.
    int fd = -1;
    for (int tries = 0; fd == -1; ++tries) {
        fd = reach_station();
        if (fd == -1 && (errno != ECONNREFUSED || tries == 25)) {
            fprintf(stderr, "Train %s: cannot reach the station: %s\n", name.c_str(),
                    strerror(errno));
            return 1;
        }
        if (fd == -1) usleep(200000);
    }
    printf("Train %s: waiting for a platform\n", name.c_str());

    // A stream may hand the 16 bytes over in pieces.
    sockaddr_in platform{};
    static_assert(sizeof platform == 16);
    auto* bytes = reinterpret_cast<char*>(&platform);
    size_t have = 0;
    while (have < sizeof platform) {
        ssize_t got = read(fd, bytes + have, sizeof platform - have);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) {
            fprintf(stderr, "Train %s: the station closed after %zu of 16 bytes\n", name.c_str(),
                    have);
            return 1;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (platform.sin_family != AF_INET) {
        fprintf(stderr, "Train %s: the reply is no IPv4 address (family %d)\n", name.c_str(),
                platform.sin_family);
        return 1;
    }
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &platform.sin_addr, address, sizeof address);
    printf("Train %s: platform at %s port %d\n", name.c_str(), address, ntohs(platform.sin_port));
    return 0;
}
