// Tour scenario of the pipe readers: LineSiphon reads ./p1 line by line,
// ChunkSiphon reads ./out ten bytes at a time, both one reading a second.
#include <signal.h>
#include <sys/wait.h>

#include "tour/tour.hpp"

// The run steps play the two readers one after the other. The texts they expect rest on the
// default settings of p1 and out, so a changed default text, burst size or pause there must be
// matched here.
static tour::Register pipes{{
    .name = "pipes",
    .order = 9,
    .summary = "reading a producer's output through popen(), by lines and by 10-byte chunks",
    .installs = {"p1", "out"},
    .panes = {{"LineSiphon (starts ./p1)", "LineSiphon", ""},
              {"ChunkSiphon (starts ./out)", "ChunkSiphon", ""}},
    .hint = "P1_TEXT=$'first\\n\\nlast' LineSiphon   # or OUT_BURSTS=25 ChunkSiphon",
    .run =
        [](tour::Tour& t) {
            // Both go in before any reader starts, since the readers run them by relative name.
            t.scene.install("p1");
            t.scene.install("out");

            t.say(
                "LineSiphon starts ./p1, which writes three lines at once; the pipe holds "
                "them and the reader takes one a second, then ends with the output");
            auto& lines = t.scene.start("LineSiphon");
            t.expect(lines, "Reading = one\nReading = two\nReading = three\n");
            // LineSiphon also returns 0 when it refuses ./p1 or popen() fails, so only the text
            // expected above shows that it read anything.
            t.check(stage::exited_with(lines.wait_exit(), 0), "LineSiphon ends with status 0");

            t.say(
                "ChunkSiphon starts ./out, which writes a burst of 25 bytes and, 5 seconds "
                "later, one of 6; each read takes what the pipe holds, at most 10 bytes");
            auto& chunks = t.scene.start("ChunkSiphon");
            t.expect(chunks, "Reading: abcdefghij\nReading: klmnopqrst\nReading: uvwxy\n");
            t.say("the pipe is empty but ./out still runs: the read waits for the next burst");
            // The fourth read starts about 3 seconds in and blocks until the burst at 5 seconds,
            // which begins again at 'a'.
            t.expect(chunks, "Reading: abcdef\n");
            t.say(
                "./out has ended: every read finds the end of the output and the reading is "
                "empty, once a second, until the reader is interrupted");
            t.expect(chunks, "Reading: \nReading: \n");
            // The reader's loop has no exit, so waiting without this signal would not end.
            chunks.signal(SIGINT);
            auto status = chunks.wait_exit();
            t.check(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT,
                    "ChunkSiphon ends by the interrupt");
        },
}};
