// Opening a FIFO by a fixed name, such as "SERVER" or "SCREEN".
//
// The name lives in a directory others may write to. A symbolic link
// planted there would make us open, and write into, a file of the link
// maker's choosing; a FIFO another user made first would let them read what
// we write and write what we read. Both opens below open `name` as open(2)
// would with `flags` (blocking or not, as the caller's flags say), but never
// follow a link, keep only a FIFO, and refuse a FIFO owned by another user.
// A FIFO of our own that group or others may open is narrowed to
// owner-only (fchmod on the descriptor just opened), with one line on
// stderr saying so ("PROGRAM: NAME narrowed to owner-only (it was mode
// 666)"), and used; who opened it before keeps their end.
#pragma once

// open_fifo reports a refusal on stderr ("PROGRAM: NAME refused: a symbolic
// link", "... not a FIFO" or "... owned by uid N") and returns -1 with errno
// EACCES, so the caller's own failure report follows. A directory fails
// quietly with EISDIR, and other failures leave lstat's or open's errno.
int open_fifo(const char* name, int flags);

// open_fifo_quietly reports no refusal: it returns -1 and, for a name it
// refuses, points *refusal at "a symbolic link", "not a FIFO" (a directory
// too, then with errno EISDIR) or "owned by uid N" (a text that lasts until
// the thread's next refusal); after any other failure *refusal is left
// alone and errno is lstat's or open's. With `wait_ms` >= 0 an open for
// writing waits for a reader at most that long (then fails with ENXIO);
// with -1 it waits as FIFOs do.
int open_fifo_quietly(const char* name, int flags, int wait_ms, const char** refusal);

// For a FIFO that `name` was opened as `fd` by other means: nullptr when it
// may be used (narrowed first, as above, if it was open to others),
// otherwise why not ("not a FIFO", "owned by uid N"). Looks only through
// `fd`: a second open of the name could reach another file, and opening
// and closing a FIFO again would wake and then abandon whoever waits in
// their own open of it.
const char* fifo_refusal(int fd, const char* name);
