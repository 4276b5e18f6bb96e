#include "datagram/datagram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/terminal.hpp"

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    addr.sin_port = htons(port);
    return addr;
}

uint16_t port_arg(const char* text) {
    return static_cast<uint16_t>(strtol(text, nullptr, 10));
}

void to_upper(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 32);
}

uint16_t csum(const void* data, int count) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // 64 bits so that no count, however large, can overflow the sum before
    // the carries are folded back in.
    uint64_t sum = 0;
    for (; count > 1; count -= 2, p += 2) {
        uint16_t word;
        std::memcpy(&word, p, sizeof word);  // host order, no alignment needed
        sum += word;
    }
    if (count == 1) {
        // The odd byte is the first byte of a word whose second byte is 0.
        unsigned char last[2] = {*p, 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

namespace {

// What the UDP checksum covers besides the UDP header and data (RFC 768):
// without it the receiving host finds the checksum wrong and drops the
// datagram before any UDP socket sees it.
struct pseudo_header {
    uint32_t source;
    uint32_t destination;
    uint8_t zero;
    uint8_t protocol;
    uint16_t udp_length;
};
static_assert(sizeof(pseudo_header) == 12);

void put16(unsigned char* at, uint16_t value) {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

void fill_headers(unsigned char* packet) {
    const uint32_t local = loopback(0).sin_addr.s_addr;
    const uint16_t udp_length = packet_size - ip_header_size;  // 1480

    // IPv4 header. The total length stays 0: with IP_HDRINCL the kernel
    // writes it, and the header checksum, on the way out; it also picks an
    // identification because ours is 0.
    packet[0] = 0x45;  // version 4, five 32-bit words
    packet[1] = 0;     // type of service
    put16(packet + 2, 0);
    put16(packet + 4, 0);
    put16(packet + 6, 0);  // flags and fragment offset
    packet[8] = 64;        // time to live
    packet[9] = IPPROTO_UDP;
    std::memcpy(packet + 12, &local, 4);
    std::memcpy(packet + 16, &local, 4);
    put16(packet + 10, 0);
    put16(packet + 10, csum(packet, ip_header_size));

    // UDP header.
    unsigned char* udp = packet + ip_header_size;
    put16(udp + 0, 0);  // source port: none
    put16(udp + 2, htons(forge_port));
    put16(udp + 4, htons(udp_length));
    put16(udp + 6, 0);

    unsigned char summed[sizeof(pseudo_header) + packet_size - ip_header_size];
    pseudo_header pseudo{};
    pseudo.source = local;
    pseudo.destination = local;
    pseudo.protocol = IPPROTO_UDP;
    pseudo.udp_length = htons(udp_length);
    std::memcpy(summed, &pseudo, sizeof pseudo);
    std::memcpy(summed + sizeof pseudo, udp, udp_length);
    uint16_t check = csum(summed, sizeof summed);
    // A checksum of 0 means "none" to UDP; the same sum is sent as all ones.
    put16(udp + 6, check == 0 ? 0xFFFF : check);
}

void print_payload(FILE* out, const char* datagram, ssize_t received) {
    if (received < 0) return;
    char text[tap_receive_size + 1];
    size_t n = std::min(static_cast<size_t>(received), tap_receive_size);
    std::memcpy(text, datagram, n);
    text[n] = '\0';
    // The text is read at a fixed offset, behind a 20-byte IPv4 header and
    // the UDP header; the IHL is not consulted. Bytes that did not arrive are
    // never shown. Anyone can send a datagram: its control bytes are shown,
    // not obeyed by the terminal.
    const char* payload = n > text_offset ? text + text_offset : "";
    char shown[terminal_text_size(tap_receive_size)];
    terminal_text(payload, strlen(payload), shown, sizeof shown);
    fprintf(out, "Reading: %s\n", shown);
}
