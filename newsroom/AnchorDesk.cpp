// AnchorDesk: a news reader whose turns pass through a ring of semaphores.
//
// Three AnchorDesk processes run from one directory, with the index 0, 1
// and 2. Reader i waits on turn semaphore i+1, shows one news message from
// the newsroom queue (or relays a live telecast), raises the next reader's
// semaphore and pauses a second. Nothing moves until the news editor raises
// a turn semaphore. SIGUSR1 puts a reader on hold; SIGUSR2 restarts it.
//
//   screen &                         # opens SCREEN for reading
//   colleague &                      # held while a telecast runs
//   AnchorDesk 0 & AnchorDesk 1 & AnchorDesk 2 &
//   news-editor -s 1 "Good evening" "9100" ...
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/sysv.hpp"
#include "newsroom/newsroom.hpp"

int semid = -1;
sembuf b;  // one operation, filled in anew for each wait and each raise

// Semaphores 1..3 are the turns of readers 0..2; semaphore 0 is unused.
static void get_semaphores(key_t key) {
    semid = owned_semget(key, 4, IPC_CREAT | 0600);
    // Not fatal: without the set every wait fails at once and the reader
    // simply takes a message whenever there is one, a second apart.
    if (semid == -1) perror("Could not create semaphore");
}

// SIGUSR2: the restart. Inside a hold it turns the toggle back to 0 and,
// by having run at all, ends the hold's pause.
static void sig_handler2(int) {
    int saved_errno = errno;
    sig_rcv = (sig_rcv + 1) % 2;
    say("Restarting reading...\n");
    errno = saved_errno;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    start_up(argc, argv, {.sig_handler2 = sig_handler2, .more_objects = get_semaphores});

    for (;;) {
        // Neither result is looked at: a wait cut short by a signal (System V
        // waits are never restarted) counts as a turn taken, and the raise
        // below then adds a turn to the ring.
        b.sem_num = static_cast<unsigned short>(ind + 1);
        b.sem_op = -1;
        b.sem_flg = 0;
        semop(semid, &b, 1);

        news_turn();  // a failed receive hands the turn on all the same

        b.sem_num = static_cast<unsigned short>((ind + 1) % readers + 1);
        b.sem_op = 1;
        b.sem_flg = 0;
        semop(semid, &b, 1);
        sleep(1);
    }
}
