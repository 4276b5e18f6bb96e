/*
 * Prints errno's text after `what`, then ends through exit.
 */
#include "lib/fail.hpp"

#include <cstdio>
#include <cstdlib>

void fail(const char* what, int status) {
    perror(what);
    exit(status);
}
