// MuxTalker's printing of an incoming record. It lives here, apart from the
// program, so that tests and fuzzers can feed it any bytes and drive the
// very code MuxTalker runs. Also what every chat client does with the rest
// of a long typed line.
#include "chat/chat.hpp"

#include <cstdio>

void print_record(const fifo_record& record) {
    // The precision bounds each %s: a field without its NUL stops at its end.
    printf("From: %.*s\nMessage: %.*s\n", static_cast<int>(sizeof record.sender), record.sender,
           static_cast<int>(sizeof record.message), record.message);
}

void skip_line() {
    int c;
    while ((c = getchar()) != '\n' && c != EOF) {
    }
}
