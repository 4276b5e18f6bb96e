// The scenario registry shared by the tour (`./crosstalk demo`) and by
// anyone who plays a scenario by hand.
//
// A folder registers each of its scenarios once, in its scenarios.cpp:
//
//   static tour::Register transport{{
//       .name = "transport", .order = 1, .summary = "...",
//       .panes = {{"accept-peer", "accept-peer", "Waiting"},
//                 {"Client", "Client", ""}},
//       .hint = "Client   # another caller",
//       .run = [](tour::Tour& t) { ... },
//   }};
//
// `panes` says how a person plays the scenario by hand: one terminal per
// program, started in that order from one directory. `run` plays it
// unattended: it starts the programs in the tour's scene, drives them and
// checks what they print; every line they print is shown as it arrives.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "stage/scene.hpp"

namespace tour {

using stage::Duration;
using namespace std::chrono_literals;

struct Pane {
    std::string title;    // the program (and role) shown in the pane
    std::string command;  // a command line run in the scenario's directory
    std::string ready;    // text it prints once up; the next pane waits for it
    // For a program that prints nothing once up: a check, run in the
    // scenario's namespaces, that succeeds once it is (play.sh offers
    // "mapper_up" and "registered PROGRAM NAME"); the next pane waits for it.
    std::string until;
};

class Tour {
   public:
    explicit Tour(stage::Scene& scene) : scene(scene) {}

    stage::Scene& scene;

    // A line of narration in the transcript.
    void say(std::string_view text);
    // Record a check; a failed one is shown and fails the scenario.
    bool check(bool ok, std::string_view what);
    // Wait for a program to print `text`, as a check: expect reads its
    // standard output, expect_err its standard error.
    bool expect(stage::Process& p, std::string_view text,
                Duration timeout = stage::default_timeout);
    bool expect_err(stage::Process& p, std::string_view text,
                    Duration timeout = stage::default_timeout);
    bool ok() const { return failures_ == 0; }

   private:
    int failures_ = 0;
};

struct Scenario {
    std::string name;
    int order = 0;  // place in the tour: subsystems in their usual order
    std::string summary;
    // Talks over loopback: `tour --pcap` records its packets.
    bool network = false;
    // Started before the panes, e.g. "rpcbind -w -f".
    std::vector<std::string> services;
    // Peers a program runs as "./NAME", linked into the directory.
    std::vector<std::string> installs;
    std::vector<Pane> panes;
    // One line for the shell that play opens beside the panes: what to try
    // there by hand (another client, a signal to one of the programs).
    std::string hint;
    std::function<void(Tour&)> run;
    // The source folder that registered it (its README tells about it).
    std::string folder;
};

struct Register {
    explicit Register(Scenario scenario,
                      std::source_location where = std::source_location::current());
};

// Every registered scenario, in tour order.
std::vector<const Scenario*> scenarios();

}  // namespace tour
