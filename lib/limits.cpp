/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege.
 */
#include "lib/limits.hpp"

#include <sys/resource.h>

void raise_descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
