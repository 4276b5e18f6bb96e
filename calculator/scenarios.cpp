// Tour scenario of the calculator: clients send requests through the FIFO
// "SERVER"; calculator A answers four of them in their reply FIFOs and
// hands the rest to calculator B; a client closes, and a SIGUSR1 recount
// lets a new client into its place.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tour/tour.hpp"

namespace {

// Calculator A's pid, from the dispatcher's first line.
pid_t calculator_a(const stage::Process& dispatcher) {
    const std::string mark = "CalcPrimary (pid ";
    const std::string& out = dispatcher.out();
    // The search covers all the output so far, including what an earlier expect has already
    // matched.
    size_t at = out.find(mark);
    // atoi stops at the closing bracket, so "(pid 4711)" gives 4711. Without the mark the result
    // is -1, which must never reach kill().
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + mark.size());
}

// A new client that sends one request and waits for its result and the
// next prompt.
stage::Process& ask(tour::Tour& t, int n, const std::string& values, const std::string& result) {
    auto& client = t.scene.start("TripleAsker", {}, {.name = "client" + std::to_string(n)});
    // The prompt comes first, so the values are typed only once the client is ready for them.
    t.expect(client, "Enter values\n");
    client.write(values + "\n");
    // Waiting for the second prompt too leaves the client idle, ready for a later step to write to
    // it or close its input.
    t.expect(client, "Result = " + result + "\nEnter values\n");
    return client;
}

}  // namespace

static tour::Register calculator{{
    .name = "calculator",
    .order = 5,
    .summary = "calculator A answers four FIFO clients and hands the rest to calculator B",
    .panes = {{"calc-b (calculator B)", "calc-b", "waits for SIGUSR1"},
              {"dispatcher with CalcPrimary (calculator A)", "dispatcher", "Now A will start"},
              {"TripleAsker (client 1)", "TripleAsker", "Enter values"},
              {"TripleAsker (client 2)", "TripleAsker", "Enter values"},
              {"TripleAsker (client 3)", "TripleAsker", "Enter values"},
              {"TripleAsker (client 4)", "TripleAsker", "Enter values"},
              {"TripleAsker (client 5, to B)", "TripleAsker", "Enter values"},
              {"TripleAsker (client 6, to B)", "TripleAsker", "Enter values"}},
    .hint = "kill -USR1 $(pgrep -x CalcPrimary)   # recount: once a "
            "client has typed \"0 0 5\", the next new client is A's again",
    .run =
        [](tour::Tour& t) {
            t.say(
                "calc-b, calculator B, puts its pid at offset 4 of the handover segment "
                "(ftok(\".\", 29)) and waits for SIGUSR1");
            auto& b = t.scene.start("calc-b");
            // calc-b prints this line after it has stored its pid in the segment, so calculator A
            // is sure to find it there when its table overflows.
            t.expect(b, "waits for SIGUSR1\n");

            t.say(
                "the dispatcher starts CalcPrimary, calculator A, with a pipe as its standard "
                "input (A prints on the dispatcher's terminal), sends it the SIGUSR1 that "
                "starts it and passes on every request from the FIFO SERVER");
            auto& dispatcher = t.scene.start("dispatcher");
            t.expect(dispatcher, "Dispatching requests from SERVER to CalcPrimary");
            t.expect(dispatcher, "Now A will start\n");
            // The dispatcher prints the line with the pid before it sends the start signal. Once
            // "Now A will start" has been seen, that line is complete.
            pid_t a = calculator_a(dispatcher);
            t.check(a > 0, "the dispatcher names calculator A's pid");

            t.say(
                "four clients each write a 24-byte request (two operands, an operation code, "
                "their pid as the name of their reply FIFO); A admits them and answers");
            // The order matters: client n stands at index n - 1, and the close below picks client
            // 2 as clients[1].
            std::vector<stage::Process*> clients;
            clients.push_back(&ask(t, 1, "3 4 1", "7"));
            clients.push_back(&ask(t, 2, "10 4 2", "6"));
            clients.push_back(&ask(t, 3, "6 7 3", "42"));
            // Code 4 divides as integers and drops the fraction towards zero: -7 / 2 gives -3, not
            // -4.
            clients.push_back(&ask(t, 4, "-7 2 4", "-3"));

            t.say(
                "a fifth client finds A's table full: A sends calculator B one SIGUSR1 and "
                "forwards the request, unchanged, into the FIFO B; B answers it");
            clients.push_back(&ask(t, 5, "100 23 1", "123"));
            t.expect(b, "Now B will start\na = 100\nb = 23\nc = 1\n");

            t.say("a sixth client goes to B as well, without a second signal");
            clients.push_back(&ask(t, 6, "9 3 4", "3"));
            t.expect(b, "a = 9\nb = 3\nc = 4\n");
            // The first and the last occurrence are the same only if the line stands there once.
            // That it stands there at all was settled by the expect for client 5.
            t.check(b.out().find("Now B will start") == b.out().rfind("Now B will start"),
                    "calculator B was signalled once");

            t.say(
                "client 2 sends code 5: A closes its reply FIFO and frees the slot, with no "
                "reply; the client sees the FIFO hung up and asks again");
            // Written directly, not through ask(), because a close brings no "Result" line.
            clients[1]->write("0 0 5\n");
            t.expect(dispatcher, "a = 0\nb = 0\nc = 5\n");
            // This prompt shows that A has closed the FIFO, so the recount below cannot run ahead
            // of the close and still count client 2.
            t.expect(*clients[1], "Enter values\n");

            t.say(
                "A admits again only after it has counted its live clients: kill -USR1 "
                "makes it recount (three live, room for one)");
            // The guard matters even after the check above: kill() with -1 signals every process
            // the user may signal, and with 0 the caller's whole process group.
            if (a > 0) kill(a, SIGUSR1);
            // The seventh client must wait for this line. Otherwise its request could reach A
            // before the recount and be handed to B.
            t.expect(dispatcher, "Now A will start\n");

            t.say("a seventh client gets the freed slot and its answer from A");
            clients.push_back(&ask(t, 7, "2 3 3", "6"));
            t.expect(dispatcher, "a = 2\nb = 3\nc = 3\n");
            // The expects above have used up B's output as far as client 6's request, so text left
            // over here would mean that B was given another one.
            t.check(b.unread().empty(), "calculator B took no part in it");

            t.say("each client ends at the end of its input");
            for (auto* client : clients) {
                client->close_stdin();
                t.check(stage::exited_with(client->wait_exit(), 0),
                        client->name() + " ends with status 0");
            }
        },
}};
