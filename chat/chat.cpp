// MuxTalker's printing of an incoming record. It lives here, apart from the
// program, so that tests and fuzzers can feed it any bytes and drive the
// very code MuxTalker runs. Also what every chat client does with the rest
// of a long typed line.
#include "chat/chat.hpp"

#include <cstdio>
#include <cstring>

#include "lib/terminal.hpp"

void print_record(const fifo_record& record) {
    // strnlen: a field without its NUL stops at its end. The bytes are the
    // sender's choice: shown, a control byte must not reach the terminal.
    char sender[terminal_text_size(sizeof record.sender)];
    char message[terminal_text_size(sizeof record.message)];
    terminal_text(record.sender, strnlen(record.sender, sizeof record.sender), sender,
                  sizeof sender);
    terminal_text(record.message, strnlen(record.message, sizeof record.message), message,
                  sizeof message);
    printf("From: %s\nMessage: %s\n", sender, message);
}

void skip_line() {
    int c;
    while ((c = getchar()) != '\n' && c != EOF) {
    }
}
