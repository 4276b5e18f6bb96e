// The records the chat clients and their peers exchange, byte for byte.
//
// DuoChat and RelayTalker talk through one System V message queue (key
// ftok(".", 29)); MuxTalker and fifo-chat-server through FIFOs in the
// current directory. All fields are in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// The project id of the chat queue and of DuoChat's seat table.
inline constexpr int chat_project_id = 29;

// DuoChat: typed with the sender's process id. Only the first 100 text bytes
// travel; the 4 spare bytes keep a terminating NUL in bounds whatever arrives.
struct duo_message {
    long type;
    char text[104];
};
inline constexpr size_t duo_text_size = 100;
static_assert(sizeof(duo_message) == 112);
static_assert(offsetof(duo_message, text) == 8);

// DuoChat's seat table: four process-id slots, seat 1 first.
inline constexpr int seat_count = 4;
inline constexpr size_t seat_table_size = seat_count * sizeof(int32_t);
static_assert(seat_table_size == 16);

// RelayTalker and chat-relay: typed 10 on the way to the relay, typed with
// the addressee's process id on the way back.
struct relay_message {
    long type;
    int32_t sender;  // process id of the client that wrote the text
    char text[100];
};
inline constexpr long relay_type = 10;
inline constexpr size_t relay_payload_size = 104;
static_assert(sizeof(relay_message) == 112);
static_assert(offsetof(relay_message, sender) == 8);
static_assert(offsetof(relay_message, text) == 12);

// MuxTalker and fifo-chat-server: one record per write on "SERVER" and on a
// client's own FIFO (named by its process id). 266 bytes is well below
// PIPE_BUF, so the records of several writers never mix.
struct fifo_record {
    char sender[10];    // the writer's process id in decimal, NUL-terminated
    char message[256];  // NUL-terminated text
};
static_assert(sizeof(fifo_record) == 266);
static_assert(offsetof(fifo_record, message) == 10);

inline constexpr const char server_fifo[] = "SERVER";
inline constexpr const char sign_on_text[] = "@init";

// Print an incoming record as "From: ...\nMessage: ...\n". Each field is
// shown up to its first NUL and never past its own end, whatever the bytes.
void print_record(const fifo_record& record);

// Drop what is left of the line on standard input, its line end included,
// or everything up to the end of input: the rest of a line longer than the
// clients' scanf field width takes, which would otherwise go out as a
// message of its own.
void skip_line();
