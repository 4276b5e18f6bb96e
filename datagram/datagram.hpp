// What the datagram programs share: the loopback address, reporting a failed
// call, reading a port argument, the upper-casing of the echo pair, the
// Internet checksum and header filling of HeaderForge, and the way
// PayloadTap shows a datagram it received.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The IPv4 address 127.0.0.1 with `port`, where every datagram program of
// this folder binds or sends.
sockaddr_in loopback(uint16_t port);

// A port from the command line as atoi would read it, cut to 16 bits; text
// that is not a number counts as 0, so the system picks a free port.
// strtol, unlike atoi, is defined for numbers too large for an int.
uint16_t port_arg(const char* text);

// Turns 'a' to 'z' into capitals, in place, up to the terminating NUL. Every
// other byte stays, 0x80 and above included: ASCII, not the locale's letters.
void to_upper(char* text);

// The Internet checksum of RFC 1071 over `count` bytes. Words are read in
// the host's byte order, so the result stored as it is (in host order) puts
// its bytes in network order in a header.
uint16_t csum(const void* data, int count);

// HeaderForge's datagram: an IPv4 header, a UDP header and the text area,
// 1500 bytes in all, from 127.0.0.1 to 127.0.0.1 port 8000.
inline constexpr size_t packet_size = 1500;
inline constexpr size_t ip_header_size = 20;
inline constexpr size_t udp_header_size = 8;
inline constexpr size_t text_offset = ip_header_size + udp_header_size;  // 28
inline constexpr size_t text_area_size = packet_size - text_offset;      // 1472
inline constexpr uint16_t forge_port = 8000;

// Fills both headers of `packet` (packet_size bytes) around the text already
// in its text area, checksums included.
void fill_headers(unsigned char* packet);

// PayloadTap takes at most this much of a datagram, IPv4 header included.
inline constexpr size_t tap_receive_size = 100;

// Prints "Reading: TEXT\n" on `out` for one datagram that PayloadTap
// received: `received` bytes of `datagram` (at most tap_receive_size are
// looked at). TEXT is what stands at offset 28, up to its first NUL, with
// control bytes shown as \xNN (lib/terminal.hpp); a datagram too short to
// reach offset 28 shows an empty text. A negative count (a failed receive)
// prints nothing.
void print_payload(FILE* out, const char* datagram, ssize_t received);
