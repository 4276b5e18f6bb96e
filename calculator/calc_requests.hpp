// Calculator A's client table and its handling of one request.
//
// CalcPrimary's main reads requests and hands each to handle_request; the
// same function can be driven by anything else that has requests to give
// (a test, a fuzzer) in the directory where the reply FIFOs live.
#pragma once

#include <csignal>

#include "calculator/calc.hpp"

inline constexpr int max_clients = 4;

// Slot s is live while client_fd[s] is not -1; client_list[s] is then the
// name of its client's reply FIFO.
extern int client_fd[max_clients];
extern char client_list[max_clients][name_text_size];

// Shared with sig_handler, which runs only while main waits for input.
extern volatile sig_atomic_t num;      // admissions counted since the last recount
extern volatile sig_atomic_t f;        // 1 while an overflow episode runs
extern volatile sig_atomic_t sig_rcv;  // 1 once the first SIGUSR1 came
extern int ind;                        // where the search for a free slot begins

// The handover segment, as shmget returned it (-1: none).
extern int shmid;

// SIGUSR1: start, and every later one a recount of the live clients.
void sig_handler(int);

// Free slot `slot`: close its reply FIFO and forget its name.
void close_fd(int slot);

// 1 + the slot of the live client called `name`, or 0.
int is_in(const char* name);

// One request, whole: print it, then answer, admit, close or forward it.
// SIGUSR1 must be blocked while it runs.
void handle_request(const calc_request& req);
