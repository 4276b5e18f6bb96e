/* The least set-up each measured program does before its first line, in
 * plain C: the reference for start-up time and peak memory.
 *
 *   ref-startup udp PORT LINE     UDP socket bound to 127.0.0.1:PORT, LINE
 *   ref-startup broadcast LINE    UDP socket allowed to broadcast, LINE
 *   ref-startup raw LINE          raw UDP socket, headers included, bound, LINE
 *   ref-startup queue LINE        message queue on ftok(".", 29); two threads:
 *                                 one says LINE and reads standard input, one
 *                                 waits on the queue
 *   ref-startup seats LINE        a 16-byte segment and a message queue on
 *                                 ftok(".", 29), attached; LINE; the same two
 *                                 threads, silent
 *   ref-startup listen PORT       TCP listener on 127.0.0.1:PORT, backlog 10
 *   ref-startup station PORT      a 24-byte segment on ftok(".", 37), attached;
 *                                 TCP listener on 127.0.0.1:PORT, backlog 10
 *   ref-startup pool PORT N       TCP listener on 127.0.0.1:PORT, backlog 5, and
 *                                 N forked children that share it
 *   ref-startup raw-listen        raw UDP socket bound to 127.0.0.1, receiving
 *   ref-startup popen-line CMD    reads CMD's first line through popen, prints it
 *   ref-startup popen-chunk CMD   reads 10 bytes of CMD's output, prints them
 *
 * Each then waits (reading standard input, or accepting) until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons((unsigned short)port);
    return a;
}

static int tcp_listener(int port, int backlog) {
    int on = 1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = loopback(port);
    if (bind(s, (struct sockaddr*)&a, sizeof a) < 0 || listen(s, backlog) < 0) perror("listen");
    return s;
}

static void attach(int project, size_t size) {
    int id = shmget(ftok(".", project), size, IPC_CREAT | 0600);
    if (id < 0 || shmat(id, NULL, 0) == (void*)-1) perror("shm");
}

static int queue;

// The two threads of a chat client: one waits for messages on the queue,
// the other (after saying its line, if it has one) for a typed line. They
// use printf and scanf as the chat clients do, so that the same C library
// code is paged in on both sides.
static void* receive(void* unused) {
    struct {
        long type;
        char text[128];
    } msg;
    (void)unused;
    for (;;) {
        if (msgrcv(queue, &msg, sizeof msg.text, getpid(), 0) > 0) printf("%.*s\n", 127, msg.text);
    }
    return NULL;
}

static void* type_in(void* line) {
    char typed[100];
    if (line) printf("%s\n", (char*)line);
    while (scanf("%99[^\n]", typed) != EOF && getchar() != EOF) {
    }
    return NULL;
}

static void chat_threads(char* line) {
    pthread_t r, w;
    pthread_create(&r, NULL, receive, NULL);
    pthread_create(&w, NULL, type_in, line);
    pthread_join(w, NULL);
}

static void wait_for_input(void) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* mode = argc > 1 ? argv[1] : "";
    int on = 1;
    if (strcmp(mode, "udp") == 0 && argc == 4) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = loopback(atoi(argv[2]));
        if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) perror("bind");
        puts(argv[3]);
    } else if (strcmp(mode, "broadcast") == 0 && argc == 3) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        puts(argv[2]);
    } else if (strcmp(mode, "raw") == 0 && argc == 3) {
        int s = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
        setsockopt(s, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
        struct sockaddr_in a = loopback(0);
        if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) perror("bind");
        puts(argv[2]);
    } else if (strcmp(mode, "queue") == 0 && argc == 3) {
        queue = msgget(ftok(".", 29), IPC_CREAT | 0600);
        if (queue < 0) perror("msgget");
        chat_threads(argv[2]);
    } else if (strcmp(mode, "seats") == 0 && argc == 3) {
        attach(29, 16);
        queue = msgget(ftok(".", 29), IPC_CREAT | 0600);
        if (queue < 0) perror("msgget");
        puts(argv[2]);
        chat_threads(NULL);
    } else if (strcmp(mode, "listen") == 0 && argc == 3) {
        int s = tcp_listener(atoi(argv[2]), 10);
        for (;;) close(accept(s, NULL, NULL));
    } else if (strcmp(mode, "station") == 0 && argc == 3) {
        attach(37, 24);
        int s = tcp_listener(atoi(argv[2]), 10);
        for (;;) close(accept(s, NULL, NULL));
    } else if (strcmp(mode, "pool") == 0 && argc == 4) {
        int s = tcp_listener(atoi(argv[2]), 5);
        for (int i = 0; i < atoi(argv[3]); ++i) {
            if (fork() == 0) break;
        }
        for (;;) close(accept(s, NULL, NULL));
    } else if (strcmp(mode, "raw-listen") == 0) {
        int s = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
        struct sockaddr_in a = loopback(0);
        if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) perror("bind");
        char buf[100];
        for (;;) recv(s, buf, sizeof buf, 0);
    } else if (strcmp(mode, "popen-line") == 0 && argc == 3) {
        FILE* p = popen(argv[2], "r");
        char line[64];
        if (p && fscanf(p, "%63[^\n]", line) == 1) printf("Reading = %s\n", line);
    } else if (strcmp(mode, "popen-chunk") == 0 && argc == 3) {
        FILE* p = popen(argv[2], "r");
        char chunk[11];
        ssize_t n = p ? read(fileno(p), chunk, 10) : 0;
        chunk[n > 0 ? n : 0] = '\0';
        printf("Reading: %s\n", chunk);
    } else {
        fprintf(stderr, "ref-startup: unknown mode\n");
        return 2;
    }
    wait_for_input();
    return 0;
}
