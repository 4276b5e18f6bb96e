// Tour scenarios of the case services: CaseFolder serving two clients at
// once by connecting back to each, and CapsFilter started per connection by
// a super-server.
#include "stage/net.hpp"
#include "tour/tour.hpp"

using namespace std::chrono_literals;

// Registers two tour entries during static initialization, each pairing descriptive fields with a
// run function that plays the scenario. A run starts the real programs in the tour's scene, types
// into their standard input and matches what they print, with narration between the steps. Later
// steps lean on earlier ones: a service must be listening before its clients start, and the
// clients must be connected before text is typed. The expected strings are the programs' own
// output, so a changed message there has to be changed here too.
static tour::Register casefolder{{
    .name = "casefolder",
    .order = 5,
    .summary = "a lower-case service that connects back to each client, one thread each",
    .network = true,
    .panes = {{"CaseFolder (127.0.0.1:8002)", "CaseFolder", ""},
              {"connectback-client (127.0.0.1)", "connectback-client", "Connected back"},
              {"connectback-client (127.0.0.2)", "connectback-client -a 127.0.0.2",
               "Connected back"}},
    .hint = "connectback-client HELLO \"Mixed Text\"   # one more client, its text as arguments",
    .run =
        [](tour::Tour& t) {
            t.say(
                "CaseFolder listens on 127.0.0.1:8002 (it prints nothing until a client "
                "comes)");
            auto& folder = t.scene.start("CaseFolder");
            // Readiness is read from the port, because there is no start-up line to wait for.
            t.check(t.scene.until([] { return stage::tcp_listening(8002); }),
                    "CaseFolder listens on port 8002");

            t.say(
                "Two clients start at once. Each listens on an address of its own "
                "(127.0.0.1 and 127.0.0.2, ports the system picks) and sends it as a "
                "16-byte socket address; a thread per client connects back to it");
            auto& one = t.scene.start("connectback-client", {}, {.name = "client-1"});
            auto& two =
                t.scene.start("connectback-client", {"-a", "127.0.0.2"}, {.name = "client-2"});
            t.expect(one, "Connected back from 127.0.0.1\n");
            t.expect(two, "Connected back from 127.0.0.1\n");
            // The two lines are identical, so it does not matter which client was accepted first.
            t.expect(folder, "Accepted..\nAccepted..\n");

            t.say(
                "Both type at the same time, each on its own connection: client-1 \"HELLO "
                "FROM THE FIRST CLIENT\", client-2 \"And Hello From The Second: 2 + 2 = 4\". "
                "Capitals come back small, every other byte as it went");
            one.write("HELLO FROM THE FIRST CLIENT\n");
            // Written before client-1's answer is awaited, so both sessions have work at the same
            // time.
            two.write("And Hello From The Second: 2 + 2 = 4\n");
            // The newline is the client's: it strips the typed one before sending and prints each
            // answered chunk on a line of its own.
            t.expect(one, "hello from the first client\n");
            t.expect(two, "and hello from the second: 2 + 2 = 4\n");

            t.say(
                "The service takes at most 50 bytes per receive, so client-2's 65-byte line "
                "\"THIS LINE IS LONGER THAN FIFTY BYTES, SO IT TRAVELS IN TWO CHUNKS\" goes "
                "as two chunks and comes back as two");
            two.write("THIS LINE IS LONGER THAN FIFTY BYTES, SO IT TRAVELS IN TWO CHUNKS\n");
            // The cut falls at byte 50, inside TRAVELS: bytes 1 to 50 end with its L, and the
            // other 15 start with its S.
            t.expect(two,
                     "this line is longer than fifty bytes, so it travel\n"
                     "s in two chunks\n");

            t.say(
                "Each client finishes by sending \"end\" as a chunk of its own: nothing "
                "comes back, that client's thread hangs up and ends");
            // The client does not pass a typed "end" to the exchange, which would wait for an
            // answer; it leaves its input loop and sends the closing "end" from there.
            one.write("end\n");
            t.expect(one, "Sent end\n");
            // End of input is the other way out of that loop and leads to the same closing "end".
            two.close_stdin();
            t.expect(two, "Sent end\n");
            t.check(stage::exited_with(one.wait_exit(), 0), "client-1 ends with status 0");
            t.check(stage::exited_with(two.wait_exit(), 0), "client-2 ends with status 0");

            t.say("The service itself runs on for the next client until it is interrupted");
            // The quiet spell comes first, so running() is asked after it and also notices a
            // service that died as the clients left.
            t.check(folder.silent_for(300ms) && folder.running(), "CaseFolder keeps running");
        },
}};

// Port 9000 is spelled out in the panes, the hint and the steps below, so they have to change
// together.
static tour::Register capsfilter{{
    .name = "capsfilter",
    .order = 5,
    .summary = "an upper-case filter of 56-byte records, started per connection by a "
               "super-server",
    .network = true,
    .installs = {"CapsFilter"},
    .panes = {{"superserver (127.0.0.1:9000)", "superserver 9000", "Listening on 127.0.0.1:9000"},
              {"caps-client", "caps-client 9000", "Connected"}},
    .hint = "caps-client 9000   # another client: the super-server starts a CapsFilter for each",
    .run =
        [](tour::Tour& t) {
            // superserver runs ./CapsFilter relative to its current directory, so the program must
            // be there before the first connection; otherwise the child exits with 127.
            t.scene.install("CapsFilter");
            t.say(
                "superserver listens on 127.0.0.1:9000 and, inetd-style, runs ./CapsFilter "
                "for every connection with standard input and output joined to it");
            auto& server = t.scene.start("superserver", {"9000"});
            // Printed only after listen() succeeded, so a client started from here on finds the
            // port open.
            t.expect(server, "Listening on 127.0.0.1:9000\n");

            t.say("caps-client connects; a CapsFilter starts for it");
            auto& client = t.scene.start("caps-client", {"9000"});
            t.expect(client, "Connected to 127.0.0.1:9000\n");
            // The match stops before the pid, which differs from run to run.
            t.expect(server, "Started CapsFilter (pid ");

            t.say(
                "Every typed line goes as a 56-byte record: a 4-byte prefix (here the "
                "record's number), then the text. \"hello world\" and \"Mixed Case, digits "
                "123 and punctuation!\" come back in capitals, the prefix unchanged");
            client.write("hello world\n");
            t.expect(client, "1: HELLO WORLD\n");
            client.write("Mixed Case, digits 123 and punctuation!\n");
            t.expect(client, "2: MIXED CASE, DIGITS 123 AND PUNCTUATION!\n");

            t.say("Only the text \"bye\" ends the filter: a typed \"Bye\" is just converted");
            client.write("Bye\n");
            t.expect(client, "3: BYE\n");

            t.say(
                "At the end of its input caps-client sends \"bye\"; the filter writes "
                "nothing for it and exits with status 0, which closes the connection");
            client.close_stdin();
            t.expect(client, "Sent bye\nThe filter has ended\n");
            // Matched without the start of the line, which holds the pid. superserver prints it
            // once SIGCHLD has arrived and the child is reaped.
            t.expect(server, "exited with status 0\n");
            t.check(stage::exited_with(client.wait_exit(), 0), "caps-client ends with status 0");
            t.check(server.running(), "superserver waits for the next connection");
        },
}};
