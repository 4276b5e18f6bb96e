// Tour scenario of the raw-IP transport: Client connects to accept-peer with
// the three-segment handshake and sends one data segment.
#include "tour/tour.hpp"

// Registers a scenario at static initialisation whose run starts accept-peer, then Client, matches
// the output of both, and passes only if each exits with status 0.
static tour::Register transport{{
    .name = "transport",
    .order = 1,
    .summary = "a handshake and one data segment over raw IPv4, protocol 253",
    .network = true,
    .panes = {{"accept-peer (127.0.0.2)", "accept-peer", "Waiting for a connection request"},
              {"Client (127.0.0.1)", "Client", ""}},
    .hint = "Client   # call again: accept-peer answers every connection request",
    .run =
        [](tour::Tour& t) {
            t.say("accept-peer owns 127.0.0.2 and waits for a connection request");
            // With -n 1 accept-peer ends after one data segment, and the handshake does not count
            // towards it; without the option it would run until stopped.
            auto& peer = t.scene.start("accept-peer", {"-n", "1"});
            // This line is printed after the bind, so waiting for it keeps Client's request from
            // being sent before anyone owns 127.0.0.2.
            t.expect(peer, "Waiting for a connection request on 127.0.0.2\n");

            t.say(
                "Client sends a request from 127.0.0.1, gets the accept, acknowledges, "
                "then sends \"this is a message\"");
            auto& client = t.scene.start("Client");
            t.expect(client, "Success..\nHerer\nSEnt..\n");
            t.expect(peer, "Connection Req: 1\nIP: 127.0.0.1\nGot\n");
            // seq is the running sum of the seq_no values received; Client's segment carries 0, so
            // the sum stays 0.
            t.expect(peer, "Data from 127.0.0.1: \"this is a message\" (seq 0)\n");
            t.check(stage::exited_with(client.wait_exit(), 0), "Client ends with status 0");
            t.check(stage::exited_with(peer.wait_exit(), 0), "accept-peer ends with status 0");
        },
}};
