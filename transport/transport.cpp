#include "transport/transport.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

int seq = 0;

namespace {

// The 8 bytes of a handshake segment: ports and flags, nothing else.
void build_handshake(unsigned char* out, int src_port, int dst_port, int flag_offset) {
    segment_header h{};
    h.src_port = static_cast<uint16_t>(src_port);
    h.dst_port = static_cast<uint16_t>(dst_port);
    std::memcpy(out, &h, handshake_size);
    out[flag_offset] = 1;
}

bool same_host(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

const unsigned char* find_segment(const unsigned char* datagram, size_t len, size_t* segment_len) {
    if (len < 1) return nullptr;
    size_t offset = 4u * (datagram[0] & 0x0Fu);
    if (offset > len) return nullptr;
    *segment_len = len - offset;
    return datagram + offset;
}

int my_connect(int sock, int src_port, int dst_port, sockaddr_in* peer, socklen_t peer_len) {
    unsigned char request[handshake_size];
    build_handshake(request, src_port, dst_port, offsetof(segment_header, req_flag));
    unsigned char buf[receive_buffer_size];
    socklen_t from_len = peer_len;

    for (;;) {
        sendto(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(peer), peer_len);

        // Wait for a datagram from the peer we named; anyone else may not
        // answer for it, nor redirect our connection.
        ssize_t n;
        sockaddr_in from{};
        for (;;) {
            from_len = peer_len;
            n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0 || same_host(from, *peer)) break;
        }
        if (n < 0) {
            perror("Could not my_receive");
            // Without this pause a socket that cannot receive at all (say, one
            // that could not be opened) would spin here at full speed.
            sleep(1);
            continue;
        }
        std::memcpy(peer, &from, std::min<size_t>(from_len, sizeof from));
        puts("Success..");

        size_t seg_len = 0;
        const unsigned char* seg = find_segment(buf, static_cast<size_t>(n), &seg_len);
        if (!seg || seg_len <= offsetof(segment_header, accept_flag) ||
            seg[offsetof(segment_header, accept_flag)] == 0)
            continue;  // not an accept: ask again
        break;
    }
    puts("Herer");

    unsigned char ack[handshake_size];
    build_handshake(ack, src_port, dst_port, offsetof(segment_header, ack_flag));
    if (sendto(sock, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(peer), from_len) < 0)
        perror("Could not send it");
    else
        puts("SEnt..");
    return 1;
}

int my_accept(int sock, int src_port, int dst_port, sockaddr_in* peer, socklen_t* peer_len) {
    unsigned char buf[receive_buffer_size];
    socklen_t len_given = *peer_len;
    ssize_t n;
    // The first datagram that arrives is taken for the request; a receive that
    // fails brought none, so wait for one.
    for (;;) {
        *peer_len = len_given;
        n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(peer), peer_len);
        if (n >= 0) break;
        if (errno != EINTR) sleep(1);
    }

    size_t seg_len = 0;
    const unsigned char* seg = find_segment(buf, static_cast<size_t>(n), &seg_len);
    int req = seg && seg_len > offsetof(segment_header, req_flag)
                  ? seg[offsetof(segment_header, req_flag)]
                  : 0;  // a byte that did not arrive counts as 0
    printf("Connection Req: %d\n", req);

    unsigned char accept_seg[handshake_size];
    build_handshake(accept_seg, src_port, dst_port, offsetof(segment_header, accept_flag));
    printf("IP: %s\n", inet_ntoa(peer->sin_addr));
    if (sendto(sock, accept_seg, sizeof accept_seg, 0, reinterpret_cast<sockaddr*>(peer),
               *peer_len) < 0)
        perror("Could not send");
    else
        puts("Got");

    // The acknowledgement: taken in, not looked at.
    std::memset(buf, 0, sizeof buf);
    recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(peer), peer_len);
    return 1;
}

void my_send(int sock, int src_port, int dst_port, const void* data, int len,
             const sockaddr_in* peer, socklen_t peer_len) {
    unsigned char buf[segment_size] = {};
    segment_header h{};
    h.src_port = static_cast<uint16_t>(src_port);
    h.dst_port = static_cast<uint16_t>(dst_port);
    h.data_flag = 1;
    h.seq_no = static_cast<uint16_t>(seq);
    std::memcpy(buf, &h, sizeof h);
    size_t n = std::clamp(len, 0, static_cast<int>(max_payload));
    if (n > 0) std::memcpy(buf + sizeof h, data, n);
    sendto(sock, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(peer), peer_len);
}

void take_segment(const unsigned char* datagram, ssize_t len, unsigned char* dest, int wanted) {
    size_t want = std::clamp(wanted, 0, static_cast<int>(max_payload));
    size_t have = 0;
    size_t seg_len = 0;
    const unsigned char* seg =
        len > 0 ? find_segment(datagram, static_cast<size_t>(len), &seg_len) : nullptr;
    if (seg && seg_len >= offsetof(segment_header, reserved)) {
        uint16_t seq_no;
        std::memcpy(&seq_no, seg + offsetof(segment_header, seq_no), sizeof seq_no);
        // Unsigned arithmetic: seq wraps instead of overflowing.
        seq = static_cast<int>(static_cast<unsigned>(seq) + seq_no);
    }
    if (seg && seg_len > sizeof(segment_header)) have = seg_len - sizeof(segment_header);
    size_t copied = std::min(want, have);
    if (copied > 0) std::memcpy(dest, seg + sizeof(segment_header), copied);
    if (want > copied) std::memset(dest + copied, 0, want - copied);
}

void my_receive(int sock, int src_port, int dst_port, void* dest, int wanted, sockaddr_in* peer,
                socklen_t* peer_len) {
    (void)src_port;  // the labels are not compared on receipt
    (void)dst_port;
    unsigned char buf[receive_buffer_size];
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(peer), peer_len);
    take_segment(buf, n, static_cast<unsigned char*>(dest), wanted);
}
