// Reading a number from the command line strictly.
#pragma once

// True, with *value set, when `text` is a whole decimal number (as strtol
// reads it: optional leading blanks and sign) with nothing after it, within
// [low, high]; otherwise false.
bool whole_number(const char* text, long low, long high, long* value);
