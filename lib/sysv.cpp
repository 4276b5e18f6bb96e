#include "lib/sysv.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// semctl's fourth argument; the caller has to declare it.
union semun {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// True when `perm` belongs to us alone; otherwise says why on stderr.
static bool ours(const char* kind, key_t key, const ipc_perm& perm) {
    uid_t self = geteuid();
    if (perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0) return true;
    fprintf(stderr,
            "%s: refused the %s with key 0x%08x: it belongs to uid %u (made by uid %u, "
            "mode %03o), not to uid %u alone\n",
            program_invocation_short_name, kind, static_cast<unsigned>(key),
            static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
            static_cast<unsigned>(perm.mode & 0777), static_cast<unsigned>(self));
    return false;
}

// An object we may get but not look at is not ours either.
static int unknown_owner(const char* kind, key_t key) {
    fprintf(stderr, "%s: refused the %s with key 0x%08x: cannot see its owner: %s\n",
            program_invocation_short_name, kind, static_cast<unsigned>(key), strerror(errno));
    errno = EACCES;
    return -1;
}

static int refused() {
    errno = EACCES;
    return -1;
}

int owned_shmget(key_t key, size_t size, int flags) {
    int id = shmget(key, size, flags);
    if (id < 0) return -1;
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) return unknown_owner("shared memory", key);
    return ours("shared memory", key, ds.shm_perm) ? id : refused();
}

int owned_msgget(key_t key, int flags) {
    int id = msgget(key, flags);
    if (id < 0) return -1;
    msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) < 0) return unknown_owner("message queue", key);
    return ours("message queue", key, ds.msg_perm) ? id : refused();
}

int owned_semget(key_t key, int nsems, int flags) {
    int id = semget(key, nsems, flags);
    if (id < 0) return -1;
    semid_ds ds;
    semun arg{};
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) < 0) return unknown_owner("semaphore set", key);
    return ours("semaphore set", key, ds.sem_perm) ? id : refused();
}
