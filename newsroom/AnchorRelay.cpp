// AnchorRelay: a news reader whose turns pass by signals.
//
// Three AnchorRelay processes run from one directory, with the index 0, 1
// and 2. A reader waits in pause; SIGUSR2 gives it the turn: its handler
// shows one news message from the newsroom queue (or relays a live
// telecast) and hands the turn on with SIGUSR2 to the next reader, found in
// the pid table. Reader 1 starts the ring, so start it last:
//
//   screen &
//   AnchorRelay 0 & AnchorRelay 2 &
//   AnchorRelay 1 &
//   news-editor "Good evening" "Weather: sunny" ...
//
// SIGUSR1 puts a reader on hold; its next turn runs inside the hold and
// ends it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/signal.hpp"
#include "newsroom/newsroom.hpp"

news_message A;  // the turn handler's message buffer

// SIGUSR2 to the next reader. An empty slot names nobody (kill(0, ...)
// would signal our own process group, and we would take the turn again).
static void hand_on() {
    int next = (ind + 1) % readers;
    pid_t pid = p[next];
    if (pid <= 0) {
        fprintf(stderr, "Reader %d has not started: the turn is not handed on\n", next);
        return;
    }
    // The slot may outlive its reader, and only a copy of this program may
    // take the turn.
    signal_checked(pid, SIGUSR2, true);
}

// SIGUSR2: the turn. It runs with SIGUSR2 and SIGUSR1 blocked, so a turn
// is never started or held inside another; whatever arrives meanwhile is
// handled once it is over. Every turn ends in exactly one hand-on, also
// when the receive failed, so one turn stays in circulation.
//
// A turn prints with stdio although it is a handler: it only ever runs on
// top of pause (in main or in a hold), or from main with the signals
// blocked, never in the middle of a stdio call of ours.
static void sig_handler2(int) {
    int saved_errno = errno;
    if (take_news(&A))
        show_news(A);
    else
        sleep(1);  // a queue that keeps failing must not send the turn round at full speed
    hand_on();
    errno = saved_errno;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // No turn and no hold before the screen is open: the newsroom signals
    // wait until the start-up is done.
    sigset_t newsroom_signals, before;
    sigemptyset(&newsroom_signals);
    sigaddset(&newsroom_signals, SIGUSR1);
    sigaddset(&newsroom_signals, SIGUSR2);
    sigprocmask(SIG_BLOCK, &newsroom_signals, &before);

    start_up(argc, argv, {.sig_handler2 = sig_handler2, .turn_holds_back_sigusr1 = true});

    // Reader 1 takes the first turn itself, as a plain call; with the signals
    // still blocked it behaves like any turn run by the handler.
    if (ind == 1) sig_handler2(SIGUSR2);
    sigprocmask(SIG_SETMASK, &before, nullptr);

    for (;;) pause();
}
