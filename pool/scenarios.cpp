// Tour scenario of the pre-forked pool: four watchers join PoolHost one
// after the other; the three pool children serve the first three, the
// parent the fourth, and a fifth is left waiting in the backlog.
#include <signal.h>

#include <string>

#include "stage/net.hpp"
#include "tour/tour.hpp"

using namespace std::chrono_literals;

// The order of the steps decides who serves whom. Each of the first three watchers must be greeted
// and reported before the next one starts, so that the fourth finds no child left in accept() and
// falls to the parent.
static tour::Register pool{{
    .name = "pool",
    .order = 7,
    .summary = "a pre-forked TCP pool: three children and the parent serve four clients",
    .network = true,
    .panes = {{"PoolHost (127.0.0.1:8000)", "PoolHost", ""},
              {"PoolWatcher 1", "PoolWatcher", "Reading: Hello from child"},
              {"PoolWatcher 2", "PoolWatcher", "Reading: Hello from child"},
              {"PoolWatcher 3", "PoolWatcher", "Reading: Hello from child"},
              {"PoolWatcher 4", "PoolWatcher", "Reading: Hello from parent"},
              {"PoolWatcher 5", "PoolWatcher", ""}},
    .hint = "PoolWatcher   # a sixth watcher is not served; Ctrl-C in watcher 4 ends the parent",
    .run =
        [](tour::Tour& t) {
            t.say(
                "PoolHost listens on 127.0.0.1:8000 and forks three children, "
                "which all wait in accept() on the same socket");
            auto& host = t.scene.start("PoolHost");
            // A watcher that connects too early fails and ends. PoolHost listens before it forks,
            // so a connection made right after this check may wait briefly in the backlog until a
            // child accepts it.
            if (!t.check(t.scene.until([] { return stage::tcp_listening(8000); }),
                         "PoolHost listens on port 8000"))
                return;

            // Only the watchers served by children are kept, to be looked at again once the parent
            // has ended.
            std::vector<stage::Process*> watchers;
            for (int i = 1; i <= 3; ++i) {
                t.say("watcher " + std::to_string(i) +
                      " connects: one of the waiting children takes it, greets it once a "
                      "second and reports to the parent with SIGUSR1");
                auto& w =
                    t.scene.start("PoolWatcher", {}, {.name = "watcher " + std::to_string(i)});
                watchers.push_back(&w);
                // The text stops before the number, because the kernel chooses which child gets
                // the connection.
                t.expect(w, "Reading: Hello from child: ");
                t.expect(host, "Signal Received\n");
            }

            t.say(
                "all three children have reported: the parent accepts watcher 4 itself and "
                "sends without pause; the stream has no boundaries, so each reading is 50 "
                "bytes cut anywhere (the first may be shorter: it wakes as bytes arrive)");
            auto& fourth = t.scene.start("PoolWatcher", {}, {.name = "watcher 4"});
            t.expect(fourth, "Reading: Hello from parent");
            // Two greetings are 34 bytes, and a reading cut inside one has at most 16 bytes before
            // the next begins: 16 + 34 = 50, so a full reading just holds the pair.
            t.expect(fourth, "Hello from parentHello from parent");  // in every full reading

            t.say(
                "nobody accepts any more: watcher 5's connection waits in the backlog and "
                "gets nothing");
            auto& fifth = t.scene.start("PoolWatcher", {}, {.name = "watcher 5"});
            t.check(fifth.silent_for(2s), "watcher 5 receives nothing");

            t.say(
                "watcher 4 is interrupted: the parent's next send fails and it ends; "
                "the children are not touched and go on");
            fourth.signal(SIGINT);
            // The match ends before the error text, which depends on how the broken connection
            // shows up in send().
            t.expect_err(host, "Sending failed: ");
            t.check(stage::exited_with(host.wait_exit(), 0), "PoolHost ends with status 0");
            for (auto* w : watchers) {
                // Without emptying the unread output first, the next expect() could match an old
                // greeting and would not show that the child still runs.
                w->read_bytes(w->unread().size(), 0ms);  // what came before the parent ended
                t.expect(*w, "Reading: Hello from child: ");
            }
        },
}};
