// What the two producers share: reading a setting and pausing between writes.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/number.hpp"

// A whole decimal number from 0 to max, or the producer ends with a message
// naming the setting (an option or an environment variable).
inline long read_number(const char* program, const char* setting, const char* text, long max) {
    // Digits only: no sign, no blanks in front.
    long value = 0;
    if (*text < '0' || *text > '9' || !whole_number(text, 0, max, &value)) {
        fprintf(stderr, "%s: %s must be a number from 0 to %ld, not \"%s\"\n", program, setting,
                max, text);
        exit(2);
    }
    return value;
}

inline void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
