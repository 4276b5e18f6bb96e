// What both calculator test files share: request and reply records as the
// exact bytes that travel, and the read end of a FIFO, as a client or
// calculator B holds it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "services/calc.hpp"
#include "testkit/net.hpp"

namespace calc_test {

// A calc_request with the name cut to its 12 bytes and zero-filled behind.
inline std::string request(std::string_view name, int32_t a, int32_t b, int32_t c) {
    calc_request r{};
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.a = a;
    r.b = b;
    r.c = c;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A calc_reply from the calculator tagged `tag` ("A", "B"), zero-filled behind.
inline std::string reply(std::string_view tag, int32_t result) {
    calc_reply r{};
    std::memcpy(r.name, tag.data(), std::min(tag.size(), sizeof r.name));
    r.result = result;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The read end of a FIFO, made if need be; opening it does not wait.
inline testkit::Fd fifo_reader(const std::string& path) {
    mkfifo(path.c_str(), 0600);
    return testkit::Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace calc_test
