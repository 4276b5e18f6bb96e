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

// Refuses, narrows or keeps the object just got under `key`, as sysv.hpp
// says; `ctl(cmd)` runs IPC_STAT or IPC_SET on it with the caller's ds,
// whose permissions are `perm`. Returns `id`, or -1. Both the owner and the
// creator must be us: a user who made the object and gave it to us with
// IPC_SET may still remove it or change it back.
template <class Ctl>
static int settle(int id, const char* kind, key_t key, ipc_perm& perm, Ctl ctl) {
    const char* me = program_invocation_short_name;
    const unsigned k = static_cast<unsigned>(key);
    if (ctl(IPC_STAT) < 0) {
        // An object we may get but not look at is not ours either.
        fprintf(stderr, "%s: refused the %s with key 0x%08x: cannot see its owner: %s\n", me, kind,
                k, strerror(errno));
        errno = EACCES;
        return -1;
    }
    uid_t self = geteuid();
    if (perm.uid != self || perm.cuid != self) {
        fprintf(stderr,
                "%s: refused the %s with key 0x%08x: it belongs to uid %u (made by uid %u, "
                "mode %03o), not to uid %u alone\n",
                me, kind, k, static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
                static_cast<unsigned>(perm.mode & 0777), static_cast<unsigned>(self));
        errno = EACCES;
        return -1;
    }
    const unsigned old_mode = perm.mode & 0777;
    if ((old_mode & 077) == 0) return id;
    // IPC_SET writes back what IPC_STAT read: owner and group as they are,
    // the mode without group and other bits. Who attached or opened the
    // object already keeps that; nobody new gets in.
    perm.mode = static_cast<unsigned short>(old_mode & 0700);
    if (ctl(IPC_SET) < 0) {
        fprintf(stderr, "%s: refused the %s with key 0x%08x: mode %03o, cannot narrow it: %s\n", me,
                kind, k, old_mode, strerror(errno));
        errno = EACCES;
        return -1;
    }
    fprintf(stderr, "%s: narrowed the %s with key 0x%08x to owner-only (it was mode %03o)\n", me,
            kind, k, old_mode);
    return id;
}

int owned_shmget(key_t key, size_t size, int flags) {
    int id = shmget(key, size, flags);
    if (id < 0) return -1;
    shmid_ds ds{};
    return settle(id, "shared memory", key, ds.shm_perm,
                  [&](int cmd) { return shmctl(id, cmd, &ds); });
}

int owned_msgget(key_t key, int flags) {
    int id = msgget(key, flags);
    if (id < 0) return -1;
    msqid_ds ds{};
    return settle(id, "message queue", key, ds.msg_perm,
                  [&](int cmd) { return msgctl(id, cmd, &ds); });
}

int owned_semget(key_t key, int nsems, int flags) {
    int id = semget(key, nsems, flags);
    if (id < 0) return -1;
    semid_ds ds{};
    semun arg{};
    arg.buf = &ds;
    return settle(id, "semaphore set", key, ds.sem_perm,
                  [&](int cmd) { return semctl(id, 0, cmd, arg); });
}
