// news-editor: puts news messages on the newsroom queue.
//
// Each TEXT argument becomes one message, in order; without arguments every
// line typed on standard input becomes one, until end of input. A text of
// digits orders a live telecast on that port; an empty typed line is skipped,
// since the readers would take the empty text for a telecast on port 0 (an
// empty TEXT argument is queued as asked). For AnchorDesk readers, -s
// starts the ring by raising a turn semaphore (1 gives the first turn to
// reader 0, 2 to reader 1, 3 to reader 2); every raise puts one more turn
// into the ring. AnchorRelay readers need no -s.
//
//   news-editor [-s SEMAPHORE] [-n TURNS] [-t TYPE] [TEXT...]
//     -s SEMAPHORE  raise turn semaphore 1, 2 or 3 once the texts are queued
//     -n TURNS      raise it TURNS times (default 1)
//     -t TYPE       message type, 1 or more (default 1; the readers ignore it)
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/sysv.hpp"
#include "newsroom/newsroom.hpp"
#include "newsroom/peers/number_arg.hpp"

static void usage() {
    fputs("usage: news-editor [-s SEMAPHORE] [-n TURNS] [-t TYPE] [TEXT...]\n", stderr);
    exit(2);
}

static void put_news(int msqid, long type, const char* text) {
    news_message m{};
    m.type = type;
    size_t len = strlen(text);
    if (len >= news_text_size) {
        fprintf(stderr, "news-editor: text cut to %zu bytes\n", news_text_size - 1);
        len = news_text_size - 1;
    }
    memcpy(m.text, text, len);  // the rest stays zero: the text is terminated
    if (msgsnd(msqid, &m, len + 1, 0) == -1) {
        perror("news-editor: msgsnd");
        exit(1);
    }
    printf("Queued: \"%.*s\"\n", static_cast<int>(len), text);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long semaphore = 0, turns = 1, type = 1;
    for (int opt; (opt = getopt(argc, argv, "s:n:t:")) != -1;) {
        switch (opt) {
            case 's':
                semaphore = number_arg(optarg, 1, 3, usage);
                break;
            case 'n':
                turns = number_arg(optarg, 1, 1000, usage);
                break;
            case 't':
                type = number_arg(optarg, 1, 0x7FFFFFFF, usage);
                break;
            default:
                usage();
        }
    }

    key_t key = ftok(".", newsroom_project);
    if (key == -1) {
        perror("news-editor: ftok");
        return 1;
    }
    int msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid == -1) {
        perror("news-editor: msgget");
        return 1;
    }

    for (int i = optind; i < argc; ++i) put_news(msqid, type, argv[i]);

    if (semaphore != 0) {
        int semid = owned_semget(key, 4, IPC_CREAT | 0600);
        if (semid == -1) {
            perror("news-editor: semget");
            return 1;
        }
        sembuf raise{static_cast<unsigned short>(semaphore), static_cast<short>(turns), 0};
        if (semop(semid, &raise, 1) == -1) {
            perror("news-editor: semop");
            return 1;
        }
        printf("Raised turn semaphore %ld by %ld: reader %ld goes first\n", semaphore, turns,
               semaphore - 1);
    }

    if (optind < argc) return 0;
    // One message per line; a line too long for one message is cut.
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, stdin)) != -1) {
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        if (line[0] == '\0') {
            fputs("news-editor: empty line skipped (it would order a telecast on port 0)\n",
                  stderr);
            continue;
        }
        put_news(msqid, type, line);
    }
    free(line);
    return 0;
}
