// Preloaded into a program by one test: a name that is a FIFO when the
// program looks at it and a symbolic link to another FIFO when it opens it.
// The first open of $SWAP_NAME replaces the name, just before the real
// open, by a link to $SWAP_TARGET.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

static void swap_once(const char* path) {
    static bool done;
    const char* name = getenv("SWAP_NAME");
    const char* target = getenv("SWAP_TARGET");
    if (done || !name || !target || strcmp(path, name) != 0) return;
    done = true;
    unlink(name);
    (void)!symlink(target, name);
}

using open_fn = int (*)(const char*, int, ...);
using open_2_fn = int (*)(const char*, int);

// open and open64 take a mode only when they may create the file.
static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    swap_once(path);
    return reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    swap_once(path);
    return reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}

// What a fortified build calls instead.
extern "C" int __open_2(const char* path, int flags) {
    swap_once(path);
    return reinterpret_cast<open_2_fn>(dlsym(RTLD_NEXT, "__open_2"))(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
    swap_once(path);
    return reinterpret_cast<open_2_fn>(dlsym(RTLD_NEXT, "__open64_2"))(path, flags);
}
