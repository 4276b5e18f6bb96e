// From a scenario's events to a Mermaid sequence diagram: one lifeline per
// process (named by its program), one per message queue, semaphore set,
// shared segment or unclaimed address, arrows in time order with brief
// labels, runs of the same exchange folded into "loop × N".
#pragma once

#include <string>
#include <vector>

#include "trace/strace.hpp"

namespace trace {

struct Arrow {
    std::string from, to;  // lifeline names
    std::string label;
    bool signal = false;  // drawn as an open arrow
    // Port-mapper registrations and look-ups, rpcinfo runs: what the RPC
    // library does around a call rather than the call itself.
    bool infrastructure = false;
    // Where it came from: the trace line of its call, and the bytes it carried.
    int line = 0;
    std::string data;
    bool data_cut = false;
};

// A diagram before it is written: lifelines in order of appearance (the
// first is the tour, standing in for the person at the terminals), arrows
// in time order.
struct Diagram {
    std::vector<std::string> lifelines;
    std::vector<Arrow> arrows;
    std::vector<std::string> segments;  // lifelines of shared segments
};

Diagram build_diagram(const std::vector<Event>& events);

// Folded Mermaid text.
std::string mermaid(const Diagram& d);

// Mermaid text, and for each message line of it (in order) the index of the
// arrow it draws. With `hide_infrastructure`, the infrastructure's arrows and
// lifelines are left out and each run of them is a note saying how many.
struct Drawing {
    std::string text;
    std::vector<size_t> arrows;
};
Drawing draw(const Diagram& d, bool hide_infrastructure);

// The number of arrows (message lines) a Mermaid text draws.
int arrow_count(const std::string& mermaid_text);

}  // namespace trace
