#include "lib/exec.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// A user private group, as exec.hpp defines it: only then does the group's
// write bit grant nobody but the owner.
static bool private_group(uid_t owner, gid_t gid) {
    const passwd* pw = getpwuid(owner);
    if (pw == nullptr || pw->pw_gid != gid) return false;
    // A copy: getpwent below reuses the buffer pw points into.
    char user[256];
    if (snprintf(user, sizeof user, "%s", pw->pw_name) >= static_cast<int>(sizeof user))
        return false;
    const group* gr = getgrgid(gid);
    if (gr == nullptr || strcmp(user, gr->gr_name) != 0) return false;
    for (char** member = gr->gr_mem; *member != nullptr; ++member)
        if (strcmp(user, *member) != 0) return false;
    bool alone = true;
    setpwent();
    while (const passwd* other = getpwent())
        if (other->pw_gid == gid && other->pw_uid != owner) alone = false;
    endpwent();
    return alone;
}

static bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

static int refuse(const char* name, const char* why, mode_t mode, uid_t owner) {
    fprintf(stderr, "%s: %s refused: %s (mode %04o); it belongs to uid %u\n",
            program_invocation_short_name, name, why, static_cast<unsigned>(mode & 07777),
            static_cast<unsigned>(owner));
    errno = EACCES;
    return -1;
}

// Every symbolic link from `name` to the file must be ours or root's: a link
// of someone else's could be turned to any program at all.
static int check_links(const char* name) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path, &st) < 0) return -1;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (!trusted_owner(st.st_uid))
            return refuse(name, "reached through a symbolic link of another user", st.st_mode,
                          st.st_uid);
        char target[PATH_MAX];
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0) return -1;
        target[n] = '\0';
        // An absolute target replaces the path; a relative one replaces
        // only its last component.
        const char* slash = strrchr(path, '/');
        int dir = target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
        char next[PATH_MAX];
        if (snprintf(next, sizeof next, "%.*s%s", dir, path, target) >=
            static_cast<int>(sizeof next)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(path, next, sizeof path);
    }
    errno = ELOOP;
    return -1;
}

// The program as a descriptor (O_PATH: a program may be ours to run but not
// to read), checked; -1 as check_program says.
static int open_checked(const char* name) {
    int fd = open(name, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || check_links(name) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    const char* why = nullptr;
    if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (!trusted_owner(st.st_uid))
        why = "not ours or root's";
    else if (st.st_mode & S_IWOTH)
        why = "writable by others";
    else if ((st.st_mode & S_IWGRP) && !private_group(st.st_uid, st.st_gid))
        why = "writable by a group that is not its owner's alone";
    if (why != nullptr) {
        close(fd);
        return refuse(name, why, st.st_mode, st.st_uid);
    }
    return fd;
}

int check_program(const char* name) {
    int fd = open_checked(name);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int exec_program(const char* name, char* const argv[]) {
    int fd = open_checked(name);
    // Nothing there to check (ENOENT, say) fails with the errno execv would
    // have given; running it by name anyway would start, unchecked, a file
    // planted in between.
    if (fd < 0) return -1;
    execveat(fd, "", argv, environ, AT_EMPTY_PATH);
    int err = errno;
    close(fd);
    // A script through a close-on-exec descriptor fails with ENOENT: its
    // interpreter could not open it. Run it by name, checked right before.
    if (err == ENOENT && check_program(name) == 0) {
        execv(name, argv);
        return -1;
    }
    errno = err;
    return -1;
}
