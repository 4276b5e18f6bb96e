/*
 * Gives the tests IPv4 sockets to play peers with, and ways to see what programs do on the
 * network. The opening functions hand back an Fd, which is invalid when a step fails. The reading
 * functions poll with a time limit first, so a silent peer ends in an empty result and not in a
 * hung test. Two lookups read the kernel's socket tables under /proc/net, which show a socket
 * without sending it anything. The last functions take raw packets apart and compute their
 * checksums.
 */
#include "stage/net.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace stage {

using Clock = std::chrono::steady_clock;

// A negative number means that no descriptor is held, so there is nothing to close.
void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

// Takes a dotted IPv4 address, not a host name, since inet_pton resolves nothing. The port is
// given in host order.
sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

std::string address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

static bool bind_to(int fd, const char* address, uint16_t port) {
    sockaddr_in addr = endpoint(address, port);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Fd raw_socket(int protocol, const char* bind_address, bool header_included) {
    Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!fd.valid()) return fd;
    int on = 1;
    if (header_included && setsockopt(fd.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
        return Fd();
    // Raw sockets have no ports, so 0 is passed and only the local address is bound.
    if (bind_address && !bind_to(fd.get(), bind_address, 0)) return Fd();
    return fd;
}

Fd udp_socket(const char* bind_address, uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.valid() && !bind_to(fd.get(), bind_address, port)) return Fd();
    return fd;
}

Fd tcp_listen(const char* address, uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    int on = 1;
    // Must come before bind: it lets the port be taken again while connections of an earlier
    // listener are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!bind_to(fd.get(), address, port) || listen(fd.get(), 64) != 0) return Fd();
    return fd;
}

// Retries only a refused connection, which is what a server that is not listening yet gives; any
// other error ends it at once. Each try takes a new socket, as the state of one whose connect
// failed is unspecified. At least one try is made, even with a zero timeout.
Fd tcp_connect(const char* address, uint16_t port, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    sockaddr_in addr = endpoint(address, port);
    for (;;) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return fd;
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno != ECONNREFUSED || Clock::now() >= deadline) return Fd();
        std::this_thread::sleep_for(20ms);
    }
}

// Tries to open a raw socket instead of checking for uid 0, because the right hangs on
// CAP_NET_RAW, which a process can hold or lack whatever its uid.
bool have_raw_privilege() {
    Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 253));
    return fd.valid();
}

// A datagram longer than max_size is cut to it and the rest is lost. An empty datagram is still a
// result, with no bytes, unlike nullopt.
std::optional<Datagram> receive(int fd, Duration timeout, size_t max_size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(max_size);
    socklen_t len = sizeof d.from;
    // MSG_DONTWAIT because Linux may report a socket readable and then drop the packet for a bad
    // checksum; a blocking call would then outlast the timeout.
    ssize_t n = recvfrom(fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    return d;
}

Fd accept_within(int listener, Duration timeout) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Fd();
    return Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool send_bytes(int fd, std::string_view bytes) {
    // MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would kill the test.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True only for an end of stream with no data before it: a byte, a reset or a timeout gives false.
// A byte that does arrive is consumed.
bool closes_silently(int fd, Duration timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// One deadline covers the whole read, however many pieces it comes in. If the stream ends or time
// runs out early, the bytes read so far are dropped.
std::optional<std::string> read_exact(int fd, size_t n, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    std::string data;
    while (data.size() < n) {
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        // Never asks for more than is missing, so later bytes stay queued for the next call: for n
        // = 5000, at most 4096 and then the other 904.
        size_t want = std::min(sizeof buf, n - data.size());
        ssize_t got = recv(fd, buf, want, MSG_DONTWAIT);
        if (got < 0 && errno == ENOTSOCK) got = read(fd, buf, want);  // a FIFO or a pipe
        if (got == 0) return std::nullopt;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(got));
    }
    return data;
}

// Reads the table instead of connecting, so the server under test sees no extra client. Ports
// stand there in hex: 9000 is 2328. IPv6 sockets are not in this table.
bool tcp_listening(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // State 0A is LISTEN.
        if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

bool socket_bound(const char* table, const char* address, unsigned port) {
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    char local[16];
    // /proc shows the address as the host's 32-bit integer in hex.
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address_field;
        fields >> slot >> address_field;
        if (address_field == local) return true;
    }
    return false;
}

std::optional<Ipv4Header> parse_ipv4(std::string_view d) {
    if (d.size() < 20) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
    Ipv4Header h;
    h.version = byte(0) >> 4;
    h.ihl = byte(0) & 0x0F;
    // The header length counts 32-bit words: a first byte of 0x45 is version 4 and 5 words, so 20
    // bytes. Options make it longer, and the payload starts after them.
    if (h.ihl < 5 || d.size() < h.ihl * 4) return std::nullopt;
    h.total_length = byte(2) << 8 | byte(3);
    h.id = byte(4) << 8 | byte(5);
    h.ttl = byte(8);
    h.protocol = byte(9);
    h.checksum = byte(10) << 8 | byte(11);
    // The addresses keep network order, as in_addr does, while the numbers above are in host
    // order.
    std::memcpy(&h.source, d.data() + 12, 4);
    std::memcpy(&h.destination, d.data() + 16, 4);
    h.payload = d.substr(h.ihl * 4);
    return h;
}

// Adds 16-bit big-endian words, folds the carries back in and inverts: FFFF + 0002 = 10001 folds
// to 0002 and gives FFFD. Over a header that includes its correct checksum the result is 0. The
// value is in host order.
uint16_t internet_checksum(std::string_view bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                     static_cast<unsigned char>(bytes[i + 1]));
    // An odd last byte counts as the high half of a word padded with zero: 01 adds 0100.
    if (i < bytes.size()) sum += static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace stage
