// Tour scenario of the station: three platform processes keep the platform
// table, DepotControl sends each arriving train to the first free platform and
// wakes the platforms, and a train waits while every platform is busy.
#include "stage/net.hpp"
#include "station/station.hpp"
#include "tour/tour.hpp"

using namespace std::chrono_literals;

// Registers a tour scenario whose run function drives the real programs through one scene and
// checks them by what they print. The platform table is never looked at directly: a platform's
// printed line is taken as proof that its word has changed, so each such line is awaited before
// the next step relies on it. An expect also consumes the text it matches, so the order of the
// expects on one process matters.
static tour::Register station{{
    .name = "station",
    .order = 3,
    .summary = "a TCP station master reads a shared platform table and signals the platforms",
    .network = true,
    // Type "busy" or "free" in a platform's pane to change its word; start
    // more trains with "train NAME" in any pane.
    .panes = {{"platform 1 (type busy/free)", "platform 1", "Platform 1 open"},
              {"platform 2 (type busy/free)", "platform 2 -b", "Platform 2 open"},
              {"platform 3 (type busy/free)", "platform 3 -b", "Platform 3 open"},
              {"DepotControl (127.0.0.1:8000)", "DepotControl", ""},
              {"train A", "train A", "Train A: platform at"},
              {"train B", "train B", "Train B: waiting"}},
    .hint = "train C   # one more train; type busy or free in a platform pane to change its word",
    .run =
        [](tour::Tour& t) {
            t.say(
                "Three platform processes publish their pids and their platform words in the "
                "platform table (shared memory, ftok(\".\", 37)): platform 1 opens free, "
                "2 and 3 busy");
            auto& p1 = t.scene.start("platform", {"1"}, {.name = "platform 1"});
            // A platform prints this line after storing its word and pid, so once all three have
            // been seen the table is complete before DepotControl starts.
            t.expect(p1, "Platform 1 open (free)");
            auto& p2 = t.scene.start("platform", {"2", "-b"}, {.name = "platform 2"});
            t.expect(p2, "Platform 2 open (busy)");
            auto& p3 = t.scene.start("platform", {"3", "-b"}, {.name = "platform 3"});
            t.expect(p3, "Platform 3 open (busy)");

            t.say("DepotControl listens on 127.0.0.1:8000 and only reads the table");
            auto& master = t.scene.start("DepotControl");
            // DepotControl prints nothing until it admits a train, so its readiness is read from
            // the listening port instead of its output.
            t.check(t.scene.until([] { return stage::tcp_listening(station_port); }),
                    "DepotControl listens on port 8000");

            t.say(
                "Train A arrives: platform 1 is the first free one, so A gets the 16-byte "
                "address 127.0.0.1:8001 and DepotControl prints \"1\"; then it wakes every "
                "platform with SIGUSR1 and each reads the table again");
            auto& a = t.scene.start("train", {"A"}, {.name = "train A"});
            t.expect(a, "Train A: platform at 127.0.0.1 port 8001\n");
            t.expect(master, "1\n");
            t.expect(p1, "Platform 1: woken; free platforms: 1\n");
            t.expect(p2, "Platform 2: woken; free platforms: 1\n");
            t.expect(p3, "Platform 3: woken; free platforms: 1\n");

            t.say(
                "Train A stands at platform 1, which marks itself busy: every platform word "
                "is 0 now");
            p1.write("busy\n");
            // The word is cleared before this line is printed. Starting train B without waiting
            // for it could still get B sent to platform 1.
            t.expect(p1, "Platform 1 is busy\n");

            t.say(
                "Train B connects and waits in the listen backlog: DepotControl accepts no "
                "train while every platform is busy");
            // Taken before train B starts, so any platform number printed for B would make the
            // output longer than this.
            size_t said = master.out().size();
            auto& b = t.scene.start("train", {"B"}, {.name = "train B"});
            t.expect(b, "Train B: waiting for a platform\n");
            // 2500 ms spans at least two of DepotControl's one-second looks at the table. The size
            // is compared after the silence, which also collects what DepotControl printed
            // meanwhile.
            t.check(b.silent_for(2500ms) && master.out().size() == said,
                    "train B gets nothing and DepotControl says nothing");

            t.say(
                "Platform 3 is freed: within a second DepotControl accepts train B and sends "
                "it to platform 3");
            p3.write("free\n");
            t.expect(p3, "Platform 3 is free\n");
            t.expect(b, "Train B: platform at 127.0.0.1 port 8003\n");
            t.expect(master, "3\n");
            // The words are now 0, 0, 1, so the list is "3" for all three; leaving out the
            // "Platform N:" prefix lets one text match each of them.
            for (auto* platform : {&p1, &p2, &p3})
                t.expect(*platform, "woken; free platforms: 3\n");

            t.say(
                "Trains C and D arrive together: both go to platform 3, whose word stays set "
                "(the station master never marks a platform busy itself), one a second");
            auto& c = t.scene.start("train", {"C"}, {.name = "train C"});
            auto& d = t.scene.start("train", {"D"}, {.name = "train D"});
            // C and D may be accepted in either order, so only the ending that both replies share
            // is checked.
            t.expect(c, "port 8003\n");
            t.expect(d, "port 8003\n");
            t.expect(master, "3\n3\n");
            for (auto* platform : {&p1, &p2, &p3}) {
                // Two trains mean two wakes. Pending SIGUSR1s merge into one, but DepotControl's
                // one-second sleep between trains gives a platform time to report the first before
                // the second arrives.
                t.expect(*platform, "woken; free platforms: 3\n");
                t.expect(*platform, "woken; free platforms: 3\n");
            }
            for (auto* train : {&a, &b, &c, &d})
                t.check(stage::exited_with(train->wait_exit(), 0),
                        train->name() + " ends with status 0");
            t.check(master.running(), "DepotControl keeps serving");
        },
}};
