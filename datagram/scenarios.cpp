// Tour scenarios of the datagram programs: the upper-case UDP echo pair,
// the "broadcast" to 127.0.255.255 and who hears it, and hand-built IPv4/UDP
// datagrams seen by a raw listener and by an ordinary UDP socket.

#include <string>

#include "stage/net.hpp"
#include "tour/tour.hpp"

using namespace std::chrono_literals;

using stage::socket_bound;

static tour::Register udp_echo{{
    .name = "udp-echo",
    .order = 8,
    .summary = "an upper-case echo server on UDP port 8002 and two callers on ports of their own",
    .network = true,
    .panes = {{"CapsEchoHost (127.0.0.1:8002)", "CapsEchoHost", "Successful.."},
              {"CapsEchoCaller (port 9001)", "CapsEchoCaller 9001", "Enter a string"},
              {"CapsEchoCaller (port 9002)", "CapsEchoCaller 9002", "Enter a string"}},
    .hint = "CapsEchoCaller 9003   # another caller, on a port of its own",
    .run =
        [](tour::Tour& t) {
            t.say("CapsEchoHost binds 127.0.0.1:8002 and waits for datagrams");
            auto& host = t.scene.start("CapsEchoHost");
            // The host prints these lines only after its bind succeeded. A caller that sent
            // earlier would lose its datagram, since UDP keeps nothing for a port without a
            // socket.
            t.expect(host, "Successful..\nwaiting...\n");

            t.say("Two callers, each bound to 127.0.0.1 at a port of its own");
            auto& first = t.scene.start("CapsEchoCaller", {"9001"}, {.name = "caller-9001"});
            auto& second = t.scene.start("CapsEchoCaller", {"9002"}, {.name = "caller-9002"});
            t.expect(first, "Enter a string\n");
            t.expect(second, "Enter a string\n");

            t.say(
                "caller-9001 types \"hello, World 42\": only the letters a to z come back "
                "changed");
            // The host subtracts 32 from each byte in a to z, so h (104) becomes H (72); the
            // comma, the spaces, the W and the digits lie outside that range and come back as
            // sent.
            first.write("hello, World 42\n");
            t.expect(host, "Receiving: hello, World 42\nwaiting...\n");
            t.expect(first, "Sent..\nReceived: HELLO, WORLD 42\nEnter a string\n");

            t.say("caller-9002 types a line; the server answers it at its own port");
            second.write("two callers, one server\n");
            // The host remembers no callers: each receive overwrites the one client address it
            // holds, and the answer goes there. That is why this line reaches port 9002 although
            // 9001 was served last.
            t.expect(host, "Receiving: two callers, one server\nwaiting...\n");
            t.expect(second, "Sent..\nReceived: TWO CALLERS, ONE SERVER\nEnter a string\n");

            t.say("An empty line sends the last answer again");
            first.write("\n");
            // The capitals in the host's line show that the caller sent its previous answer, not
            // the text first typed. Converting capitals changes nothing, so the same answer
            // returns.
            t.expect(host, "Receiving: HELLO, WORLD 42\nwaiting...\n");
            t.expect(first, "Sent..\nReceived: HELLO, WORLD 42\nEnter a string\n");

            t.say("A third caller given the server's own port 8002 cannot bind it");
            auto& third = t.scene.start("CapsEchoCaller", {"8002"}, {.name = "caller-8002"});
            t.expect_err(third, "Binding error: Address already in use\n");
            // The status is 0 although the bind failed, so only the message on standard error
            // tells this end from a normal one.
            t.check(stage::exited_with(third.wait_exit(), 0), "caller-8002 ends with status 0");

            t.say("Input ends at both callers, and they end");
            first.close_stdin();
            second.close_stdin();
            t.check(stage::exited_with(first.wait_exit(), 0), "caller-9001 ends with status 0");
            t.check(stage::exited_with(second.wait_exit(), 0), "caller-9002 ends with status 0");
        },
}};

// Two sockets can share UDP port 8001 here because they are bound to different addresses. Both
// receivers must be up before anything is sent, or a missing word would prove nothing about
// addressing.
static tour::Register broadcast{{
    .name = "broadcast",
    .order = 8,
    .summary = "words sent to 127.0.255.255:8001, and which sockets hear them",
    .network = true,
    .panes = {{"udp-catch (127.0.255.255:8001)", "udp-catch 127.0.255.255 8001", "Listening on"},
              {"BeaconListener (127.0.0.1:8001)", "BeaconListener 8001", "Done!.."},
              {"BeaconSender", "BeaconSender", "The address is"},
              {"udp-say (to 127.0.0.1:8001)", "udp-say 127.0.0.1 8001", "Sending lines"}},
    .hint = "udp-say 127.0.0.1 8001   # a second sender: BeaconListener shows its lines",
    .run =
        [](tour::Tour& t) {
            t.say(
                "127.0.255.255 lies inside the loopback network 127.0.0.0/8, all of whose "
                "addresses Linux treats as this host's own: a datagram to it is delivered "
                "like unicast, to a socket bound to 127.0.255.255 (or to any address), and "
                "not to one bound to 127.0.0.1");
            auto& catcher = t.scene.start("udp-catch", {"127.0.255.255", "8001"});
            t.expect(catcher, "Listening on 127.0.255.255:8001\n");
            auto& listener = t.scene.start("BeaconListener", {"8001"});
            t.expect(listener, "Done!..\n");
            // The socket itself is polled as well as the printed line, because the silence checked
            // later means something only if the listener really was bound.
            t.check(t.scene.until([] { return socket_bound("udp", "127.0.0.1", 8001); }),
                    "BeaconListener is bound to 127.0.0.1:8001");

            t.say("BeaconSender sends each word typed as one datagram to 127.0.255.255:8001");
            auto& sender = t.scene.start("BeaconSender");
            t.expect(sender, "Done!..\nThe address is = 127.0.255.255\n");
            sender.write("alpha beta gamma\n");
            t.expect(sender, "Success..\nSuccess..\nSuccess..\n");
            // The match starts at the comma, which leaves out the sender's address and port. The
            // sizes 5, 4 and 5 show that each word travels without a space, newline or NUL.
            t.expect(catcher, ", 5 bytes: \"alpha\"\n");
            t.expect(catcher, ", 4 bytes: \"beta\"\n");
            t.expect(catcher, ", 5 bytes: \"gamma\"\n");
            // The catcher has already shown all three words by now, so this half second is not
            // spent waiting for them to be sent.
            t.check(listener.silent_for(500ms),
                    "BeaconListener, bound to 127.0.0.1:8001, hears none of the words");

            t.say(
                "udp-say, a plain UDP sender, addresses 127.0.0.1:8001: BeaconListener hears "
                "it, and shows at most 20 bytes of each datagram");
            auto& say = t.scene.start("udp-say", {"127.0.0.1", "8001"});
            t.expect(say, "Sending lines to 127.0.0.1:8001\n");
            say.write("hello, listener\n");
            t.expect(listener, "Reading: hello, listener\n");
            say.write("abcdefghijklmnopqrstuvwxy\n");
            // The sender reports all 25 letters, a to y, so the cut to 20, ending at t, happens at
            // the listener.
            t.expect(say, "Sent 25 bytes\n");
            t.expect(listener, "Reading: abcdefghijklmnopqrst\n");
            t.check(catcher.silent_for(300ms), "udp-catch on 127.0.255.255 hears none of that");

            t.say("Input ends: BeaconSender and udp-say end");
            sender.close_stdin();
            say.close_stdin();
            t.check(stage::exited_with(sender.wait_exit(), 0), "BeaconSender ends with status 0");
            t.check(stage::exited_with(say.wait_exit(), 0), "udp-say ends with status 0");
        },
}};

static tour::Register raw_udp{{
    .name = "raw-udp",
    .order = 8,
    .summary = "hand-built IPv4/UDP datagrams seen by a raw listener and by a UDP socket",
    .network = true,
    .panes = {{"PayloadTap (raw UDP, 127.0.0.1)", "PayloadTap", ""},
              {"udp-catch (127.0.0.1:8000)", "udp-catch 127.0.0.1 8000", "Listening on"},
              {"HeaderForge", "HeaderForge", "Enter a string"}},
    .hint = "udp-say 127.0.0.1 8000   # an ordinary datagram: PayloadTap shows it as well",
    .run =
        [](tour::Tour& t) {
            t.say(
                "PayloadTap opens a raw socket for UDP bound to 127.0.0.1: it gets a copy of "
                "every UDP datagram addressed there, headers and all, and shows the text 28 "
                "bytes in");
            auto& tap = t.scene.start("PayloadTap");
            // PayloadTap prints nothing before its first datagram, so there is no line to wait
            // for. A raw socket has no port; 17 is IPPROTO_UDP, the protocol it was opened with.
            t.check(t.scene.until([] { return socket_bound("raw", "127.0.0.1", 17); }),
                    "PayloadTap's raw socket is open");

            t.say(
                "udp-catch is an ordinary UDP socket on 127.0.0.1:8000, where HeaderForge "
                "addresses its datagrams");
            auto& catcher = t.scene.start("udp-catch", {"127.0.0.1", "8000"});
            t.expect(catcher, "Listening on 127.0.0.1:8000\n");

            t.say(
                "HeaderForge writes both headers itself (the UDP checksum over the "
                "pseudo-header, so the kernel accepts it) and sends 1500 bytes per line");
            auto& forge = t.scene.start("HeaderForge");
            t.expect(forge, "Enter a string\n");
            forge.write("hello, raw world\n");
            t.expect(tap, "Reading: hello, raw world\n");
            // Port 0 is the source port written into the forged header, and 1472 is 1500 less 28
            // bytes of headers. The raw listener gets its copy whatever the UDP checksum says, so
            // this line is the one that shows the checksum was accepted.
            t.expect(catcher, "From 127.0.0.1:0, 1472 bytes: \"hello, raw world\"\n");

            t.say(
                "The buffer is never cleared: a shorter line leaves the tail of the longer one "
                "behind its NUL. PayloadTap stops at the NUL; the UDP socket gets all 1472 "
                "bytes");
            forge.write("hi\n");
            t.expect(tap, "Reading: hi\n");
            // Writing h, i and a NUL over "hello, raw world" replaces its first three bytes and
            // leaves "lo, raw world". udp-catch drops only zeros at the end, so the inner one
            // appears as \x00.
            t.expect(catcher, "From 127.0.0.1:0, 1472 bytes: \"hi\\x00lo, raw world\"\n");

            t.say(
                "PayloadTap takes 100 bytes of a datagram: 28 of headers leave 72 of an "
                "80-character line");
            // The line is 10 + 26 + 10 + 26 + 8 = 80 characters, so the first 72 end exactly at Z.
            // It is long enough to overwrite all the earlier text and short enough for udp-catch,
            // which shows up to 200 bytes.
            const std::string line =
                "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
            forge.write(line + "\n");
            t.expect(tap, "Reading: " + line.substr(0, 72) + "\n");
            t.expect(catcher, "From 127.0.0.1:0, 1472 bytes: \"" + line + "\"\n");

            t.say("Input ends: HeaderForge ends");
            forge.close_stdin();
            // HeaderForge returns 0 even when a send failed, so delivery is proved by the lines
            // expected above, not by this status.
            t.check(stage::exited_with(forge.wait_exit(), 0), "HeaderForge ends with status 0");
        },
}};
