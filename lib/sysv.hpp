// System V gets that use only an object of our own.
//
// A key made by ftok(".") is easy to guess, and anyone may create the object
// first: a segment, queue or semaphore set another user made (and may read,
// write, remove or change back) must not be taken for ours. Each get below
// behaves like shmget/msgget/semget, then looks at the object it found:
// - owned or made by another user (one who made it and gave it to us with
//   IPC_SET included): it says why on stderr, sets errno to EACCES and
//   returns -1, so the caller's own failure report follows;
// - ours, but open to group or others (a peer that makes its objects with
//   IPC_CREAT | 0666, say): it is narrowed to owner-only with IPC_SET, one
//   line on stderr says so, and it is used. Narrowing keeps out whoever
//   comes next; it cannot take back an attachment made before.
// Objects we made (owner-only) are used as before.
#pragma once

#include <sys/types.h>

#include <cstddef>

int owned_shmget(key_t key, size_t size, int flags);
int owned_msgget(key_t key, int flags);
int owned_semget(key_t key, int nsems, int flags);
