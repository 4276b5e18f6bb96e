// Helpers for looking at XDR bytes in tests.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <string>

namespace xdrtest {

// Bytes as hexadecimal, a space between 4-byte XDR units.
inline std::string hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && i % 4 == 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A buffer whose usable part starts 4-byte aligned or not: xdrmem lends its
// inline window only from an aligned buffer with room for the whole request.
struct Buffer {
    alignas(8) unsigned char bytes[128 + 1];
    unsigned char* at(bool aligned) { return bytes + (aligned ? 0 : 1); }
};

inline bool window_granted(unsigned char* where, u_int size, u_int len) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(where), size, XDR_ENCODE);
    bool granted = XDR_INLINE(&x, len) != nullptr;
    xdr_destroy(&x);
    return granted;
}

}  // namespace xdrtest
