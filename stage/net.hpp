// Small socket helpers for tests: descriptors that close themselves, raw,
// UDP and TCP endpoints on loopback, datagrams with a deadline, and reading
// IPv4 headers off raw datagrams.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stage/scene.hpp"

namespace stage {

// A descriptor closed when it goes out of scope.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

   private:
    int fd_ = -1;
};

sockaddr_in endpoint(const char* address, uint16_t port);
std::string address_text(const sockaddr_in& addr);  // "127.0.0.1:8000"

// Each returns an invalid Fd on failure with errno set.
Fd raw_socket(int protocol, const char* bind_address, bool header_included = false);
Fd udp_socket(const char* bind_address, uint16_t port);  // port 0: any
Fd tcp_listen(const char* address, uint16_t port);
// Connects, retrying until the deadline while nobody listens yet.
Fd tcp_connect(const char* address, uint16_t port, Duration timeout = default_timeout);

// True if this process may open raw sockets.
bool have_raw_privilege();

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
};
// One datagram, or nothing by the deadline.
std::optional<Datagram> receive(int fd, Duration timeout = default_timeout,
                                size_t max_size = 65536);

// The connection someone makes to a listening socket, if one comes by the
// deadline (close-on-exec, like every descriptor the engine makes).
Fd accept_within(int listener, Duration timeout = default_timeout);

// Sends all of `bytes` on a connected socket in one call; false if fewer
// went. A peer that has gone gives false, not SIGPIPE.
bool send_bytes(int fd, std::string_view bytes);

// True if the peer closes the connection without sending another byte by
// the deadline.
bool closes_silently(int fd, Duration timeout = default_timeout);

// Read exactly n bytes from a stream socket, FIFO or pipe by the deadline;
// nothing if the other end closed first or time ran out.
std::optional<std::string> read_exact(int fd, size_t n, Duration timeout = default_timeout);

// True if the TCP port on 127.0.0.1 (any address if wildcard) is listening.
bool tcp_listening(uint16_t port);

// True once a socket bound to address:port is listed in /proc/net/TABLE
// ("udp", "tcp", "raw"; raw sockets show their protocol as the port): the
// program has bound it and can hear.
bool socket_bound(const char* table, const char* address, unsigned port);

struct Ipv4Header {
    unsigned version = 0;
    unsigned ihl = 0;  // in 32-bit words
    unsigned total_length = 0;
    unsigned id = 0;
    unsigned ttl = 0;
    unsigned protocol = 0;
    unsigned checksum = 0;
    in_addr source{};
    in_addr destination{};
    std::string_view payload;  // bytes behind the header, within the datagram
};
// Nothing if the bytes cannot hold the header they announce.
std::optional<Ipv4Header> parse_ipv4(std::string_view datagram);

// The internet checksum (RFC 1071) over the bytes: 0 for data that includes
// its own valid checksum.
uint16_t internet_checksum(std::string_view bytes);

}  // namespace stage
