// System V gets that use only an object of our own.
//
// A key made by ftok(".") is easy to guess, and anyone may create the object
// first: a segment, queue or semaphore set another user made (and may read,
// write or remove) must not be taken for ours. Each get below behaves like
// shmget/msgget/semget, then looks at the object it found: unless its owner
// and its creator are our effective user and its mode grants nothing to group
// or others, it prints why on stderr, sets errno to EACCES and returns -1, so
// the caller's own failure report follows. Objects we made are used as before.
#pragma once

#include <sys/types.h>

#include <cstddef>

int owned_shmget(key_t key, size_t size, int flags);
int owned_msgget(key_t key, int flags);
int owned_semget(key_t key, int nsems, int flags);
