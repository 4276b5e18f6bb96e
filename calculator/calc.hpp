// The calculator's records and the few rules every calculator process
// shares. Both records travel byte for byte (through "SERVER", the
// dispatcher's pipe, "B" and the reply FIFOs), integers in the host's byte
// order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// read_full: requests and replies may arrive in pieces.
#include "lib/io.hpp"

struct calc_request {
    char name[12];  // reply FIFO name; NUL-terminated unless all 12 bytes are used
    int32_t a;
    int32_t b;
    int32_t c;  // 1 add, 2 subtract, 3 multiply, 4 divide, 5 close
};
static_assert(sizeof(calc_request) == 24);
static_assert(offsetof(calc_request, a) == 12);
static_assert(offsetof(calc_request, b) == 16);
static_assert(offsetof(calc_request, c) == 20);

struct calc_reply {
    char name[12];  // tag of the answering calculator: "A" or "B", zero-padded
    int32_t result;
};
static_assert(sizeof(calc_reply) == 16);
static_assert(offsetof(calc_reply, result) == 12);

inline constexpr int32_t op_close = 5;

// The handover segment: 12 bytes under ftok(".", 29); calculator B
// publishes its process id at offset 4, and calculator A reads it there.
inline constexpr int calc_project_id = 29;
inline constexpr size_t handover_size = 12;
inline constexpr size_t handover_b_pid = 4;

inline constexpr size_t name_text_size = sizeof(calc_request::name) + 1;

// The request's name as text: its bytes up to the first NUL, all 12 when
// there is none.
void name_of(const calc_request& req, char (&text)[name_text_size]);

// The result for operands a and b under operation code c. Sums, differences
// and products wrap in 32 bits; a division by zero, and INT_MIN / -1 whose
// quotient does not fit, give 0; any other code gives the code itself.
int operation(int a, int b, int c);

// True if `name` may name a reply FIFO: a plain file name in the current
// directory (not empty, no '/', not "." or ".."). A request is outside
// input, and its name must not reach a file anywhere else.
bool plain_name(const char* name);

// How long a calculator waits for the reader of a FIFO it opens for
// writing: a client's reply FIFO (a live client has it open before it sends
// its first request) or "B" (calculator B opens it when it is signalled).
inline constexpr int fifo_open_wait_ms = 5000;

// "PROGRAM: FIFO "NAME" refused: WHY" on standard error.
void refuse_fifo(const char* program, const char* name, const char* why);

// "PROGRAM: reply FIFO "NAME" refused: WHY" on standard error, the name
// with its control bytes shown as \xNN.
void refuse_name(const char* program, const char* name, const char* why);

// Opens the reply FIFO `name` for writing, as lib's create_and_open_fifo
// does, waiting fifo_open_wait_ms for its reader: a FIFO nobody reads by
// then belongs to a client that has gone. Refuses, with refuse_name, a
// name that is not plain_name, the calculators' own FIFOs "SERVER" and
// "B", and whatever create_and_open_fifo refuses. Returns the descriptor
// (blocking: 16-byte replies always fit), or -1.
int open_reply_fifo(const char* program, const char* name);

// True once nobody has the FIFO whose write end is `fd` open for reading:
// the client it answers has gone for good.
bool reader_gone(int fd);

// Prints a request's three values, "a = %d\nb = %d\nc = %d\n", in one
// write, so that another process's output sharing the terminal or pipe
// never lands between them.
void print_request(const calc_request& req);
