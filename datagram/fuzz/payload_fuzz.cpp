// Feeds PayloadTap's printing any datagram, cut to its receive buffer as the
// socket would cut it, and failed receives too.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datagram/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* out = fopen("/dev/null", "w");
    if (!out) abort();
    char datagram[tap_receive_size];
    size_t n = size < sizeof datagram ? size : sizeof datagram;
    std::memcpy(datagram, data, n);
    print_payload(out, datagram, static_cast<ssize_t>(n));
    print_payload(out, datagram, -1);
    return 0;
}
