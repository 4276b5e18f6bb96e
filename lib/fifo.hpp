// Opening a FIFO by a fixed name, such as "SERVER" or "SCREEN".
//
// The name lives in a directory others may write to: a symbolic link planted
// there would make us open, and write into, a file of the link maker's
// choosing. open_fifo opens `name` as open(2) would with `flags` (blocking or
// not, as the caller's flags say), but never follows a link and keeps only a
// FIFO. A refusal is reported on stderr ("PROGRAM: NAME refused: a symbolic
// link" or "... not a FIFO") and returns -1 with errno EACCES, so the
// caller's own failure report follows. A directory fails quietly with
// EISDIR, and other failures leave lstat's or open's errno.
#pragma once

int open_fifo(const char* name, int flags);
