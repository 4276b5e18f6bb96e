// Tour scenarios of the newsroom: three readers share one screen, passing
// the turn through semaphores (AnchorDesk) or by signals (AnchorRelay).
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <string>

#include "newsroom/newsroom.hpp"
#include "stage/proc.hpp"
#include "tour/tour.hpp"

namespace {

// Wait until a reader has put its pid in the table: it is set up (its
// handlers too) and goes on to open the screen.
bool published(tour::Tour& t, int index, pid_t pid) {
    // The programs call ftok on "." and this uses the scene's directory. ftok builds the key from
    // the file's identity and the project number, not from the spelling of the path, so both get
    // the same key when the programs run in that directory.
    key_t key = ftok(t.scene.dir().c_str(), newsroom_project);
    return t.scene.until([&] {
        // Size 0 without IPC_CREAT only looks the table up. Until a program has made it this
        // fails, which counts as "not yet" and leaves the table's creation to the programs.
        int shm = shmget(key, 0, 0);
        if (shm < 0) return false;
        void* at = shmat(shm, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return false;
        // Comparing with this very pid, rather than with "not zero", keeps a number left in the
        // slot by an earlier process from passing for the new reader.
        bool there = static_cast<const int32_t*>(at)[index] == pid;
        // The predicate may run many times, so each successful attach is undone before it returns;
        // otherwise the mappings would pile up in the tour's own process.
        shmdt(at);
        return there;
    });
}

// True once the process is blocked in msgrcv, waiting for news.
bool waits_for_news(tour::Tour& t, const stage::Process& p) {
    return t.scene.until([&] { return stage::blocked_in(p.pid()) == SYS_msgrcv; });
}

// `index` serves both as the reader's argument and as its slot in the pid table: "AnchorDesk" with
// 1 runs as "AnchorDesk 1" and is looked for in slot 1. The wait for the pid comes before the
// return, so callers can start readers in a fixed order.
stage::Process& start_reader(tour::Tour& t, const char* program, int index) {
    std::string name = std::string(program) + " " + std::to_string(index);
    auto& r = t.scene.start(program, {std::to_string(index)}, {.name = name});
    t.check(published(t, index, r.pid()),
            name + " publishes its pid in slot " + std::to_string(index));
    return r;
}

}  // namespace

static tour::Register semaphores{{
    .name = "newsroom-semaphores",
    .order = 2,
    .summary = "three readers pass the turn through System V semaphores; a live telecast",
    .network = true,
    .panes = {{"screen", "screen", "Screen waiting for readers"},
              {"colleague (slot 3)", "colleague", "at work"},
              {"AnchorDesk 0", "AnchorDesk 0", ""},
              {"AnchorDesk 1", "AnchorDesk 1", ""},
              {"AnchorDesk 2", "AnchorDesk 2", ""},
              {"live-source (127.0.0.1:9100)", "live-source 9100", "Live source on"},
              {"news-editor",
               "news-editor -s 1 'Good evening, here is the news' 'Weather: sunny spells' 9100 "
               "'Sports: the home side won'",
               ""}},
    .hint = "news-editor 'More news'   # or hold a reader: kill "
            "-USR1 $(pgrep -x AnchorDesk | head -n 1), and kill -USR2 the same pid to restart it",
    .run =
        [](tour::Tour& t) {
            t.say("The screen makes the FIFO SCREEN and waits for readers to open it");
            auto& screen = t.scene.start("screen");
            t.expect(screen, "Screen waiting for readers on SCREEN\n");

            t.say(
                "The colleague puts its pid in slot 3 of the pid table (shared memory, "
                "ftok(\".\", 23))");
            auto& colleague = t.scene.start("colleague");
            // Only the tail of the line is matched, because the line begins with the colleague's
            // pid, which differs from run to run.
            t.expect(colleague, "in slot 3, at work\n");

            t.say("Three AnchorDesk readers start; reader i waits on semaphore i+1");
            auto& r0 = start_reader(t, "AnchorDesk", 0);
            auto& r1 = start_reader(t, "AnchorDesk", 1);
            auto& r2 = start_reader(t, "AnchorDesk", 2);
            t.expect(screen, "Screen on\n");

            t.say("A live source listens on 127.0.0.1:9100 with a two-chunk telecast");
            // The count of 1 is what lets the wait for the source's exit further down finish;
            // without it the source would go back to accept. With the default pause of 2000 ms,
            // "end" follows the first chunk after about 4 seconds, one pause after each of the two
            // chunks.
            auto& source = t.scene.start(
                "live-source", {"-c", "1", "9100", "Kick-off at the stadium. ", "Goal! 1-0."},
                {.name = "live-source"});
            // The source prints this line only after listen has succeeded, so the port is open
            // before the editor queues the "9100" that sends a reader to it.
            t.expect(source, "Live source on 127.0.0.1:9100\n");

            t.say(
                "The editor queues four messages and raises semaphore 1. Reader 0 shows the "
                "first and raises semaphore 2; reader 1 shows the next and raises semaphore 3");
            // The editor raises the semaphore only after queueing all the texts, and by 1, so a
            // single turn goes round with the news already there. Four messages among three
            // readers fall to readers 0, 1, 2 and 0 again.
            auto& editor = t.scene.start(
                "news-editor", {"-s", "1", "Good evening, here is the news",
                                "Weather: sunny spells", "9100", "Sports: the home side won"});
            t.check(stage::exited_with(editor.wait_exit(), 0), "news-editor ends with status 0");

            // The screen shows what one read takes, and the readers add no
            // line ends: when the next write comes before the screen has
            // read the last one (a busy machine), one read takes both and
            // they share a screen line. So the texts, not their line ends.
            t.expect(screen, "From Reader-1: Good evening, here is the news");
            t.expect(r0, "Showing on screen\n");
            t.expect(screen, "From Reader-2: Weather: sunny spells");
            t.expect(r1, "Showing on screen\n");

            t.say(
                "\"9100\" is all digits: reader 2 puts the colleague on hold (SIGUSR1) and "
                "relays the telecast chunk by chunk until \"end\"; then it releases the "
                "colleague (SIGUSR2), and only then does the turn go on to reader 0");
            t.expect(r2,
                     "Socket created successfully...\nSending connect request..\n"
                     "Connection established\n");
            // The colleague prints this wording only if it was not already on hold; a repeated
            // SIGUSR1 would give "still on hold".
            t.expect(colleague, "on hold, a live telecast is on\n");
            t.expect(screen, "Kick-off at the stadium. ");
            t.expect(screen, "Goal! 1-0.");
            t.expect(r2, "Sending signal to my collegue..\nLive telecast completed\n");
            // This wording too depends on the colleague's state: a SIGUSR2 without a hold before
            // it would print "not on hold".
            t.expect(colleague, "released, back at work\n");

            // The line end can be expected here: this is the last queued message, so no later
            // story can join it in the same read.
            t.expect(screen, "From Reader-1: Sports: the home side won\n");
            t.check(stage::exited_with(source.wait_exit(), 0),
                    "live-source ends after one telecast");

            t.say(
                "Reader 1 now has the turn and waits for news. SIGUSR1 holds it inside its "
                "handler; SIGUSR2 restarts it. A System V wait is never restarted after a "
                "handler: the wait for news fails with EINTR, and the turn goes on all the same");
            // The signal must find the reader inside msgrcv. Sent earlier, it could interrupt some
            // other step, and the "Interrupted system call" report expected below might not come.
            t.check(waits_for_news(t, r1), "reader 1 waits in msgrcv");
            r1.signal(SIGUSR1);
            t.expect(r1,
                     "Arey..say something..\nSignal received..sig_rcv value: 0\n"
                     "After increment sig_rcv value: 1\n");
            r1.signal(SIGUSR2);
            t.expect(r1, "Restarting reading...\nSignal received again..\nExiting..\n");
            t.expect_err(r1, "Could not receive message: Interrupted system call\n");
        },
}};

static tour::Register signals{{
    .name = "newsroom-signals",
    .order = 2,
    .summary = "three readers pass the turn with SIGUSR2; reader 1, started last, begins",
    .panes = {{"screen", "screen", "Screen waiting for readers"},
              {"AnchorRelay 0", "AnchorRelay 0", ""},
              {"AnchorRelay 2", "AnchorRelay 2", ""},
              {"AnchorRelay 1 (last)", "AnchorRelay 1", ""},
              {"news-editor", "news-editor", ""}},
    .hint = "kill -USR1 $(pgrep -x AnchorRelay | head -n 1)   # hold a "
            "reader; kill -USR2 the same pid restarts it (type news in the news-editor pane)",
    .run =
        [](tour::Tour& t) {
            t.say("The screen waits on SCREEN; readers 0 and 2 start and pause");
            auto& screen = t.scene.start("screen");
            t.expect(screen, "Screen waiting for readers on SCREEN\n");
            auto& r0 = start_reader(t, "AnchorRelay", 0);
            start_reader(t, "AnchorRelay", 2);
            t.expect(screen, "Screen on\n");

            t.say("Reader 1 starts last and takes the first turn at once: it waits for news");
            // Slots 0 and 2 are already filled by now, so reader 1 finds the next reader's pid in
            // the table when it hands the turn on.
            start_reader(t, "AnchorRelay", 1);

            // Each story is awaited on the screen before the next is queued. That keeps two
            // stories out of one read, which would break the line end expected after each.
            auto news = [&](const char* text, const std::string& shown) {
                auto& editor = t.scene.start("news-editor", {text});
                t.expect(editor, std::string("Queued: \"") + text + "\"\n");
                editor.wait_exit();
                t.expect(screen, shown + "\n");
            };
            t.say(
                "Each message is shown by the reader on turn, who hands on with SIGUSR2: "
                "readers 1, 2, 0, which the screen names Reader-2, Reader-3, Reader-1");
            news("Good evening", "From Reader-2: Good evening");
            news("Traffic: the bridge is open", "From Reader-3: Traffic: the bridge is open");
            news("Markets: steady", "From Reader-1: Markets: steady");

            t.say(
                "SIGUSR1 holds reader 0 while it waits; its next turn runs inside the hold "
                "and ends it");
            r0.signal(SIGUSR1);
            t.expect(r0,
                     "Arey..say something..\nSignal received..sig_rcv value: 0\n"
                     "After increment sig_rcv value: 1\n");
            news("Science: a new comet", "From Reader-2: Science: a new comet");
            news("Arts: a new play opens", "From Reader-3: Arts: a new play opens");
            news("Good night", "From Reader-1: Good night");
            // The order shows the nesting: the turn's own "Showing on screen" comes first, and the
            // lines that close the hold follow, since the turn ran while the hold was still open.
            t.expect(r0, "Showing on screen\nSignal received again..\nExiting..\n");
        },
}};
