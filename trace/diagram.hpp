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

// The number of arrows (message lines) a Mermaid text draws.
int arrow_count(const std::string& mermaid_text);

}  // namespace trace
