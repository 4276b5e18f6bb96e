// Opening a FIFO by a fixed name, such as "SERVER" or "SCREEN".
//
// The name lives in a directory others may write to: a symbolic link planted
// there would make us open, and write into, a file of the link maker's
// choosing. Both opens below open `name` as open(2) would with `flags`
// (blocking or not, as the caller's flags say), but never follow a link and
// keep only a FIFO.
#pragma once

// open_fifo reports a refusal on stderr ("PROGRAM: NAME refused: a symbolic
// link" or "... not a FIFO") and returns -1 with errno EACCES, so the
// caller's own failure report follows. A directory fails quietly with
// EISDIR, and other failures leave lstat's or open's errno.
int open_fifo(const char* name, int flags);

// open_fifo_quietly reports nothing: it returns -1 and, for a name it
// refuses, points *refusal at "a symbolic link" or "not a FIFO" (a directory
// too, then with errno EISDIR); after any other failure *refusal is left
// alone and errno is lstat's or open's. With `wait_ms` >= 0 an open for
// writing waits for a reader at most that long (then fails with ENXIO);
// with -1 it waits as FIFOs do.
int open_fifo_quietly(const char* name, int flags, int wait_ms, const char** refusal);
