// Stepping off a process id that a message queue uses as a fixed type.
//
// Where messages to one process are typed with its pid and a fixed type
// means something else (10: "to the relay", "a taxi report"), a process
// whose pid is that number would take messages meant for another. Pids
// that small are real inside a fresh pid namespace (a container, say).
#pragma once

#include <sys/types.h>

// When our pid is `taken`, fork once: the child returns and goes on as the
// program, with another pid; the parent waits for it and ends as it ended
// (its exit status, or killed by the same signal), so whoever started the
// program sees no difference. The parent lets the terminal's SIGINT and
// SIGQUIT go to the child alone. Call first thing in main, before any
// handler or object is set up. A failed fork ends the program (status 1).
void step_off_pid(pid_t taken);
