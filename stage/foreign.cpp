/*
 * Plays a second local user for the tests. A forked child gives up root for nobody's ids and does
 * one piece of work, and its exit status carries the yes or no back to the parent. The planting
 * functions open the directory up as the caller, then create their file through that child, so
 * that nobody owns it. The System V functions run as whoever calls them, so an object is foreign
 * only when it is made inside such work.
 */
#include "stage/foreign.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace stage {

bool have_root() {
    return geteuid() == 0;
}

namespace {

// Whether `id` is one of the ids a map file of /proc/self (uid_map,
// gid_map) lists as this namespace's: each line maps `count` ids from
// `first` on.
bool id_mapped(const char* map_file, unsigned id) {
    std::ifstream map(map_file);
    unsigned long first = 0, outside = 0, count = 0;
    // Compares the offset into the range: a line "0 1000 1" holds id 0 alone, so 65534 is not
    // found there. A file that cannot be read counts as mapping nothing.
    while (map >> first >> outside >> count)
        if (id >= first && id - first < count) return true;
    return false;
}

}  // namespace

bool foreign_user_mapped() {
    return id_mapped("/proc/self/uid_map", foreign_uid) &&
           id_mapped("/proc/self/gid_map", foreign_uid);
}

// Sets the real, effective and saved ids together, so no saved root id is left to switch back to.
bool become_foreign_user() {
    // Groups first: once the user is dropped, they can no longer be.
    return setgroups(0, nullptr) == 0 && setresgid(foreign_uid, foreign_uid, foreign_uid) == 0 &&
           setresuid(foreign_uid, foreign_uid, foreign_uid) == 0;
}

bool as_foreign_user(const std::function<bool()>& work) {
    pid_t pid = fork();
    if (pid < 0) return false;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice. What the work changes in memory is lost with the child.
    if (pid == 0) _exit(become_foreign_user() && work() ? 0 : 1);
    int status = 0;
    // An interrupted wait leaves status at 0, which would read as success, hence the retry.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool plant_foreign_fifo(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    return chmod(dir.c_str(), 01777) == 0 && as_foreign_user([&] {
               // An inherited umask of 022 would cut 0666 down to 0644. The change stays in the
               // child.
               umask(0);
               return mkfifo(path.c_str(), 0666) == 0;
           });
}

bool make_ipc(ipc_kind kind, key_t key, size_t count, int mode) {
    // IPC_EXCL makes an existing key a failure, so true means this call made the object.
    int flags = IPC_CREAT | IPC_EXCL | mode;
    switch (kind) {
        case ipc_kind::segment:
            return shmget(key, count, flags) >= 0;
        case ipc_kind::queue:
            return msgget(key, flags) >= 0;
        case ipc_kind::semaphores:
            return semget(key, static_cast<int>(count), flags) >= 0;
    }
    return false;
}

// Looks the object up without IPC_CREAT, so asking never makes one. IPC_STAT needs read
// permission, so -1 can also mean an object the caller may not read.
int ipc_mode(ipc_kind kind, key_t key) {
    ipc_perm perm{};
    bool seen = false;
    switch (kind) {
        case ipc_kind::segment: {
            shmid_ds ds{};
            int id = shmget(key, 0, 0);
            seen = id >= 0 && shmctl(id, IPC_STAT, &ds) == 0;
            perm = ds.shm_perm;
            break;
        }
        case ipc_kind::queue: {
            msqid_ds ds{};
            int id = msgget(key, 0);
            seen = id >= 0 && msgctl(id, IPC_STAT, &ds) == 0;
            perm = ds.msg_perm;
            break;
        }
        case ipc_kind::semaphores: {
            semid_ds ds{};
            union {
                int val;
                semid_ds* buf;
                unsigned short* array;
            } arg{};  // semctl's union semun, which the caller declares
            arg.buf = &ds;
            int id = semget(key, 0, 0);
            seen = id >= 0 && semctl(id, 0, IPC_STAT, arg) == 0;
            perm = ds.sem_perm;
            break;
        }
    }
    return seen ? static_cast<int>(perm.mode & 0777) : -1;
}

bool plant_foreign_script(const std::string& dir, const std::string& name,
                          const std::string& marker) {
    if (chmod(dir.c_str(), 01777) != 0) return false;
    const std::string path = dir + "/" + name;
    const std::string script = "#!/bin/sh\necho ran > '" + marker + "'\n";
    return as_foreign_user([&] {
        // O_EXCL refuses a name that is already there, so a script reported as planted was created
        // by nobody.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        bool written =
            write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        // The umask also applies to open's mode (077 would leave 0700), so chmod sets 0755
        // outright.
        return close(fd) == 0 && written && chmod(path.c_str(), 0755) == 0;
    });
}

}  // namespace stage
