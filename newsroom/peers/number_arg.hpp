// How the newsroom's peers read their numeric options.
#pragma once

#include <cerrno>
#include <cstdlib>

// The whole number `text` spells, if it lies in [low, high]. Anything else
// (no digits, trailing characters, out of range) calls `usage`, which ends
// the program.
inline long number_arg(const char* text, long low, long high, void (*usage)()) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || n < low || n > high) usage();
    return n;
}
