// Preloaded into PoolHost by a test (LD_PRELOAD): every sigsuspend() starts
// half a second late. The parent looks at the report counter and then
// waits; this holds the gap between the look and the wait open, so that
// reports sent meanwhile land in it, as they may on a busy machine. Only
// SIGUSR1 blocked around the look keeps such a report from being handled
// in the gap, leaving the wait to sleep for a signal that never comes.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

extern "C" int sigsuspend(const sigset_t* mask) {
    using Sigsuspend = int (*)(const sigset_t*);
    static const auto next = reinterpret_cast<Sigsuspend>(dlsym(RTLD_NEXT, "sigsuspend"));
    timespec gap{0, 500'000'000};
    while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
    }
    return next(mask);
}
