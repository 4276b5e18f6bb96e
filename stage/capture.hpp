// A packet capture of the loopback interface into a pcap file, made by
// tcpdump in the caller's network namespace.
//
// The capture is up before the constructor returns (tcpdump has said
// "listening on"), so nothing sent afterwards is missed; stop() waits until
// no more packets come, interrupts tcpdump so that it writes out what it
// holds, and reads its closing counts. It runs in a scene of its own, so
// the scene it watches can be torn down (its last packets with it) while
// the capture still runs.
#pragma once

#include <string>

#include "stage/scene.hpp"

namespace stage {

// A program found on PATH (or in /usr/sbin, /usr/bin): the first executable
// regular file of that name, as the shell would run it (a directory of the
// same name earlier on PATH is passed over); empty if missing.
std::string find_tool(const std::string& name);

class Capture {
   public:
    // Throws std::runtime_error, with tcpdump's own words, if it cannot start.
    // tcpdump ends by itself after `limit`, should the owner die without
    // stopping it.
    explicit Capture(std::string file, Duration limit = 10min);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    struct Counts {
        long captured = -1;  // written to the file
        long received = -1;  // handed over by the kernel (on loopback: each packet twice)
        long dropped = -1;   // lost in the kernel for want of buffer
        bool ended = false;  // tcpdump ended of itself after the interrupt, with status 0
        std::string report;  // what tcpdump said at the end

        // Every packet is in the file: tcpdump ended cleanly, the kernel
        // dropped none, and it wrote every packet the kernel handed over. On
        // loopback the kernel hands each packet over twice, going out and
        // coming in, and libpcap keeps one copy.
        bool whole() const {
            return ended && dropped == 0 && captured >= 0 && received == 2 * captured;
        }
    };

    // Ends the capture once nothing new has been written for `quiet` (the
    // last ACKs of a closed connection come a little after the close).
    Counts stop(Duration quiet = 300ms);

    const std::string& file() const { return file_; }

   private:
    std::string file_;
    Scene scene_{"capture"};
    Process* tcpdump_ = nullptr;
    bool stopped_ = false;
};

}  // namespace stage
