// A port mapper of the scene's own, and what it has registered.
//
// The engine gives every test (and every tour scenario) a private
// loopback and a private /run, where rpcbind keeps its socket, so the
// rpcbind started here meets no other. rpcinfo, which comes with it, is the
// independent client we ask.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stage/scene.hpp"

namespace portmapper {

struct Entry {
    unsigned long program = 0;
    unsigned long version = 0;
    std::string protocol;
    unsigned port = 0;
};

// `rpcinfo -p`: the port mapper's table, or nothing if it does not answer.
inline std::optional<std::vector<Entry>> table(stage::Scene& scene) {
    auto& rpcinfo = scene.start("/usr/sbin/rpcinfo", {"-p"});
    if (!stage::exited_with(rpcinfo.wait_exit(), 0)) return std::nullopt;
    std::vector<Entry> entries;
    std::istringstream lines(rpcinfo.out());
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        Entry e;
        char protocol[16];
        if (std::sscanf(line.c_str(), "%lu %lu %15s %u", &e.program, &e.version, protocol,
                        &e.port) == 4) {
            e.protocol = protocol;
            entries.push_back(e);
        }
    }
    return entries;
}

// Wait until a freshly started rpcbind answers.
inline bool wait_answering(stage::Scene& scene) {
    // Its socket file appears before it serves; waiting for it first spares
    // rpcinfo a round of "can't contact portmapper".
    scene.until([] { return access("/run/rpcbind.sock", F_OK) == 0; });
    return scene.until([&] { return table(scene).has_value(); });
}

// Start rpcbind in the scene; true once it answers.
[[nodiscard]] inline bool start(stage::Scene& scene) {
    scene.start("/usr/sbin/rpcbind", {"-w", "-f"});
    return wait_answering(scene);
}

// The port registered for program, version and protocol ("udp", "tcp"); 0
// if there is none. Fails when the program is registered more than once.
inline unsigned port_of(const std::vector<Entry>& entries, unsigned long program,
                        unsigned long version, const std::string& protocol) {
    unsigned port = 0;
    int found = 0;
    for (const Entry& e : entries) {
        if (e.program == program && e.version == version && e.protocol == protocol) {
            port = e.port;
            ++found;
        }
    }
    return found == 1 ? port : 0;
}

// Wait until program and version are registered on UDP and TCP, other
// than at the ports in `not_at` (a server that registered before).
inline bool wait_registered(stage::Scene& scene, unsigned long program, unsigned long version,
                            std::vector<unsigned> not_at = {}) {
    return scene.until([&] {
        auto entries = table(scene);
        if (!entries) return false;
        unsigned udp = port_of(*entries, program, version, "udp");
        unsigned tcp = port_of(*entries, program, version, "tcp");
        bool fresh = true;
        for (unsigned old : not_at) fresh = fresh && udp != old && tcp != old;
        return udp != 0 && tcp != 0 && fresh;
    });
}

}  // namespace portmapper
