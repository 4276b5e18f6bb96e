// Opening a FIFO by a fixed name, such as "SERVER" or "SCREEN".
//
// The name lives in a directory others may write to. A symbolic link
// planted there would make us open, and write into, a file of the link
// maker's choosing; a FIFO another user made first would let them read what
// we write and write what we read. So every open here opens `name` as
// open(2) would with `flags` (blocking or not, as the caller's flags say),
// but never follows a link, keeps only a FIFO, and refuses a FIFO owned by
// another user or one swapped in under the name while it was opened. A
// FIFO of our own that group or others may open is narrowed to owner-only
// (fchmod on the descriptor just opened), with one line on stderr saying so
// ("PROGRAM: NAME narrowed to owner-only (it was mode 666)"), and used; who
// opened it before keeps their end.
#pragma once

// Reports a refusal on stderr ("PROGRAM: NAME refused: a symbolic link",
// "... not a FIFO" or "... owned by uid N") and returns -1 with errno
// EACCES, so the caller's own failure report follows. A directory fails
// quietly with EISDIR, and other failures leave lstat's or open's errno.
int open_fifo(const char* name, int flags);

// Reports no refusal (the narrowing line above is still said): returns -1
// and, for a name it refuses, points *refusal
// at "a symbolic link", "not a FIFO", "owned by uid N" (a text that lasts
// until the thread's next refusal) or "replaced while it was opened", with
// errno EACCES (EISDIR for a directory, which is "not a FIFO" too); after
// any other failure *refusal is left alone and errno is lstat's or open's.
// With `wait_ms` >= 0 an open for writing waits for a reader at most that
// long (then fails with ENXIO); with -1 it waits as FIFOs do.
int open_fifo_quietly(const char* name, int flags, int wait_ms, const char** refusal);

// Creates the FIFO `name` (mode 0600; one that exists is used as found) and
// opens it close-on-exec as open_fifo_quietly does. On failure *why says
// why in words for a report: the refusal, "nobody reads it" when the wait
// for a reader ran out, or the system's text; errno as open_fifo_quietly
// leaves it.
int create_and_open_fifo(const char* name, int flags, int wait_ms, const char** why);

// Opens the FIFO `name` as create_and_open_fifo does, for reading without
// waiting for a writer, then once for writing as well, on the very FIFO it
// reads (else "replaced while it was opened"): with a writer of our own
// the FIFO never shows end of file when the others close their ends. That
// write end stays open for the life of the process. With `blocking`, reads
// of the returned descriptor wait for data again; otherwise it stays
// O_NONBLOCK. Returns the read end, or -1 with *why and errno as
// create_and_open_fifo leaves them.
int open_fifo_reader(const char* name, bool blocking, const char** why);
