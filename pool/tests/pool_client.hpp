// What both pool test files read off a client's connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "stage/scene.hpp"

namespace pool_test {

inline const std::string parent_greeting = "Hello from parent";

// The child number in a 19-byte child greeting, or 0 if it is not one.
inline int child_number(const std::optional<std::string>& greeting) {
    if (!greeting || greeting->size() != 19 || greeting->rfind("Hello from child: ", 0) != 0)
        return 0;
    char n = greeting->back();
    return n >= '1' && n <= '3' ? n - '0' : 0;
}

// Whatever has arrived on `fd` so far, without waiting.
inline std::string drain(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    return bytes;
}

// True if nothing at all (no byte, no end) arrives on `fd` for `window`.
inline bool quiet(int fd, stage::Duration window) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(window.count())) == 0;
}

}  // namespace pool_test
