// Preloaded into CaseFolder by the tests (LD_PRELOAD) to make its listen()
// fail, which no ordinary set-up of a fresh socket brings about.
#include <sys/socket.h>

#include <cerrno>

extern "C" int listen(int, int) {
    errno = EADDRINUSE;
    return -1;
}
