// How the newsroom's peers read their numeric options.
#pragma once

#include "lib/number.hpp"

// The whole number `text` spells, within [low, high]; anything else calls
// `usage`, which ends the program.
inline long number_arg(const char* text, long low, long high, void (*usage)()) {
    long n = 0;
    if (!whole_number(text, low, high, &n)) usage();
    return n;
}
