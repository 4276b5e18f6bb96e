// Signalling a process whose pid another process published (a pid table in
// shared memory, the calculator's handover segment).
//
// A published pid outlives its process when the process cannot take it
// back (SIGKILL, a crash), and the kernel gives the number to the next
// process that starts; a table open to others may name anyone at all.
// Before the signal the target is looked at in /proc: it must be alive, run
// as our user (its real or effective uid is our effective uid), and, with
// `same_program`, be another copy of this very program (/proc/PID/exe is
// the file /proc/self/exe is). A pidfd held from the look to the signal
// tells whether the process looked at is still there: one that has ended
// meanwhile is not signalled. A live process keeps its number, so the signal
// reaches the process looked at, short of it ending and its number being
// given out again between the last look and the kill. A peer's name is
// never looked at: peers may be called anything.
#pragma once

#include <sys/types.h>

// 0 once `sig` went to `pid`. Otherwise -1, after one line on stderr
// ("PROGRAM: pid N not signalled: it belongs to uid 65534"), with errno
// ESRCH for a process that is gone (or pid <= 0) and EPERM for one refused.
// Uses only system calls and stderr, so a signal handler may call it where
// it may print.
int signal_checked(pid_t pid, int sig, bool same_program);
