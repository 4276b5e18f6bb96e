// The three servers as the tests see them: program numbers, a well-formed
// call and its answer, a call that is too short, and calls as raw TCP
// records for tests that play the client byte by byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "stage/net.hpp"
#include "stage/portmapper.hpp"
#include "stage/scene.hpp"

namespace rpcservers {

struct Server {
    const char* program;
    unsigned long number;
    const char* names;           // as the registration failure names them
    std::vector<int> argument;   // a well-formed argument of procedure 1 ...
    std::vector<int> result;     // ... and its result
    std::vector<int> too_short;  // an argument one integer (or more) short
    unsigned max_record;         // the longest call record it takes, in bytes
};

inline std::vector<int> plan(std::vector<int> head_and_items) {
    head_and_items.resize(25, 0);
    return head_and_items;
}

inline const Server servers[] = {
    // 1 + 2 + 3 + 4: running results 1 3 6 10, tail1 10.
    {"ArithPlanServer",
     MATHPROG,
     "MATHPROG, INITIAL",
     plan({1, 4, 1, 2, 3, 4}),
     [] {
         auto r = plan({1, 4, 1, 3, 6, 10});
         r[22] = 10;
         return r;
     }(),
     {3, 4, 1},  // an Operation, as a TriCalc client sends it
     940},
    {"TriCalcServer", MATHPROG, "MATHPROG, INITIAL", {6, 7, 3}, {42}, {6, 7}, 852},
    {"PowerServer", SQUARE_PROG, "SQUARE_PROG, SQUARE_VERS", {12}, {144}, {}, 844},
};

// A call of procedure 1 as one TCP record: record mark, call header with
// AUTH_NONE credentials and verifier (empty, or `auth_bytes` zero bytes
// each), then the argument.
inline std::string call_record(uint32_t xid, unsigned long program, const std::vector<int>& args,
                               uint32_t auth_bytes = 0) {
    std::vector<uint32_t> words = {xid, 0, 2, static_cast<uint32_t>(program), 1, 1};
    for (int i = 0; i < 2; ++i) {  // credentials, then verifier
        words.push_back(0);        // AUTH_NONE
        words.push_back(auth_bytes);
        words.resize(words.size() + (auth_bytes + 3) / 4, 0);
    }
    for (int a : args) words.push_back(static_cast<uint32_t>(a));
    std::string record;
    auto put = [&](uint32_t w) {
        w = htonl(w);
        record.append(reinterpret_cast<const char*>(&w), 4);
    };
    put(0x80000000u | static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) put(w);
    return record;
}

// One reply record: its words after the record mark, if one comes in time.
inline std::optional<std::vector<int>> read_reply(int fd) {
    auto mark = stage::read_exact(fd, 4);
    if (!mark) return std::nullopt;
    uint32_t length;
    std::memcpy(&length, mark->data(), 4);
    length = ntohl(length) & 0x7fffffffu;
    auto body = stage::read_exact(fd, length);
    if (!body) return std::nullopt;
    std::vector<int> words(length / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t w;
        std::memcpy(&w, body->data() + 4 * i, 4);
        words[i] = static_cast<int>(ntohl(w));
    }
    return words;
}

inline void PrintTo(const Server& s, std::ostream* os) {
    *os << s.program;
}

inline std::string server_name(const ::testing::TestParamInfo<Server>& info) {
    return info.param.program;
}

// A test of one of the servers behind a port mapper of the test's own:
// start_server() starts both and finds the server's TCP port.
class ServerFixture : public ::testing::TestWithParam<Server> {
   protected:
    explicit ServerFixture(const char* scene_name) : scene(scene_name) {}

    stage::Scene scene;
    stage::Process* server = nullptr;
    uint16_t port = 0;  // the server's TCP port

    void start_server(stage::StartOptions options = {}) {
        const Server& s = GetParam();
        ASSERT_TRUE(portmapper::start(scene));
        server = &scene.start(s.program, {}, options);
        ASSERT_TRUE(portmapper::wait_registered(scene, s.number, 1)) << server->unread_err();
        auto entries = portmapper::table(scene);
        ASSERT_TRUE(entries);
        port = static_cast<uint16_t>(portmapper::port_of(*entries, s.number, 1, "tcp"));
        ASSERT_NE(port, 0);
    }
};

}  // namespace rpcservers
