// What both transport test files send from a raw socket of their own.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

namespace transport_test {

// The handshake segments a caller on port 8000 sends to port 8002.
inline const std::string request_8000_8002 = stage::bytes({0x40, 0x1F, 0x42, 0x1F, 1, 0, 0, 0});
inline const std::string ack_8000_8002 = stage::bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 1, 0});

// Sends `payload` as one datagram of the raw socket `fd` to address `to`.
inline void send_to(int fd, const std::string& payload, const char* to) {
    sockaddr_in addr = stage::endpoint(to, 0);
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
}

}  // namespace transport_test
