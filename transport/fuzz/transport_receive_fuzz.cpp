// Feeds arbitrary datagrams (any IHL, any length) to the receive path that
// my_receive runs on every datagram a raw socket hands over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks how many payload bytes the caller asks for
    // (beyond a segment too); the rest is the datagram, as large as the
    // receive buffer can hold.
    int wanted = static_cast<int>(data[0]) * 5;
    size_t len = std::min(size - 1, receive_buffer_size);
    std::vector<unsigned char> datagram(data + 1, data + 1 + len);
    std::vector<unsigned char> dest(static_cast<size_t>(wanted));
    take_segment(datagram.data(), static_cast<ssize_t>(datagram.size()), dest.data(), wanted);
    return 0;
}
