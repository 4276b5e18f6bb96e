/*
 * Wraps strtol, checking its end pointer, errno and the range.
 */
#include "lib/number.hpp"

#include <cerrno>
#include <cstdlib>

bool whole_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it.
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < low || n > high) return false;
    *value = n;
    return true;
}
