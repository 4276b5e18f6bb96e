// Preloaded into a newsroom reader by one test: a SIGUSR2 that lands at the
// worst moment of the hold handler, every time. The first time the program
// blocks SIGUSR2 alone (which only the hold handler does), SIGUSR2 is raised
// just before the block takes effect, so the restart handler runs at the
// very point a late restart would.
#include <dlfcn.h>
#include <signal.h>

using sigprocmask_fn = int (*)(int, const sigset_t*, sigset_t*);
static sigprocmask_fn real_sigprocmask;
static volatile sig_atomic_t raised;

// Looked up before main: dlsym is not safe inside a signal handler.
__attribute__((constructor)) static void find_real() {
    real_sigprocmask = reinterpret_cast<sigprocmask_fn>(dlsym(RTLD_NEXT, "sigprocmask"));
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    if (!raised && how == SIG_BLOCK && set != nullptr && sigismember(set, SIGUSR2) == 1 &&
        sigismember(set, SIGUSR1) == 0) {
        raised = 1;
        raise(SIGUSR2);
    }
    return real_sigprocmask(how, set, old);
}
