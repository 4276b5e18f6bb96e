// A connection protocol of our own, carried straight in IPv4 datagrams of
// protocol 253 (set aside for experiments by RFC 3692).
//
// Every datagram's payload starts with a segment header. A three-segment
// handshake (request, accept, acknowledgement) opens a connection; data then
// travels in 1000-byte data segments. The caller opens and binds an IPv4 raw
// socket of protocol 253 (without IP_HDRINCL) and hands it to each call: the
// kernel writes our IPv4 headers and gives us every datagram whole, header
// included. Header fields travel in the host's byte order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

inline constexpr int transport_protocol = 253;

struct segment_header {
    uint16_t src_port;  // port labels: raw sockets have no ports of their own
    uint16_t dst_port;
    uint8_t req_flag;
    uint8_t accept_flag;
    uint8_t ack_flag;
    uint8_t data_flag;
    uint16_t seq_no;  // data segments only: the low 16 bits of seq
    uint16_t reserved;
};
static_assert(sizeof(segment_header) == 12);
static_assert(offsetof(segment_header, req_flag) == 4);
static_assert(offsetof(segment_header, accept_flag) == 5);
static_assert(offsetof(segment_header, seq_no) == 8);

inline constexpr size_t handshake_size = 8;   // handshake segments end before seq_no
inline constexpr size_t segment_size = 1000;  // every data segment, whatever its payload
inline constexpr size_t max_payload = segment_size - sizeof(segment_header);  // 988
// Room for the largest IPv4 header (60 bytes) in front of a whole data segment.
inline constexpr size_t receive_buffer_size = 60 + segment_size;

// Sum of the seq_no of every segment received; its low 16 bits number the
// data segments sent.
extern int seq;

// Connecting side. Sends connection requests to *peer until the peer answers
// with an accept, then acknowledges. Datagrams from any other address are
// ignored. Always returns 1.
int my_connect(int sock, int src_port, int dst_port, sockaddr_in* peer, socklen_t peer_len);

// Accepting side. Takes the first datagram as the connection request, answers
// its sender with an accept and takes one more datagram (the acknowledgement).
// *peer receives the requester's address. Always returns 1.
int my_accept(int sock, int src_port, int dst_port, sockaddr_in* peer, socklen_t* peer_len);

// Sends one data segment carrying `len` payload bytes (at most max_payload are
// sent; the rest of the segment is zero).
void my_send(int sock, int src_port, int dst_port, const void* data, int len,
             const sockaddr_in* peer, socklen_t peer_len);

// Takes one datagram, adds its seq_no to seq and copies `wanted` payload bytes
// (at most max_payload) to dest; bytes that did not arrive are given as zero.
void my_receive(int sock, int src_port, int dst_port, void* dest, int wanted, sockaddr_in* peer,
                socklen_t* peer_len);

// Where the segment starts in a received datagram: 4 x IHL bytes in. Returns
// nullptr if the datagram is too short for the header it announces;
// *segment_len receives the bytes from there to the end of the datagram.
const unsigned char* find_segment(const unsigned char* datagram, size_t len, size_t* segment_len);

// What my_receive does with one datagram (len < 0: the receive failed).
void take_segment(const unsigned char* datagram, ssize_t len, unsigned char* dest, int wanted);
