// Printing bytes another process chose.
//
// A message, datagram or name from outside may hold terminal control
// sequences (ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it), and
// terminals take the 8-bit controls 0x80-0x9F too (0x9B is CSI, 0x9D OSC,
// 0x9C ST), either as lone bytes or, where they honour C1 in UTF-8, encoded
// as U+0080-U+009F. terminal_text writes the bytes with these shown as \xNN
// (upper-case hex, e.g. \x1B):
// - every control byte 0x00-0x1F but TAB, and DEL (0x7F);
// - where the user's character set is UTF-8: the characters U+0080-U+009F
//   (both bytes, \xC2\x9B), and any byte 0x80-0x9F that is no part of a
//   valid UTF-8 character;
// - in any other character set (the C locale included): every byte
//   0x80-0x9F.
// All other bytes, TAB, the backslash and other UTF-8 text included, stay as
// they came.
//
// The character set is the one the user's environment names (LC_ALL, else
// LC_CTYPE, else LANG; none is the C locale), read once. The programs never
// call setlocale: it would change what toupper and printf do for the rest
// of the program, which must stay as in the C locale.
//
// The text goes into the caller's buffer rather than a std::string: the
// small programs that print outside bytes then need no C++ library at run
// time, and start as lean as their C counterparts.
#pragma once

#include <cstddef>

// Room for the shown form of `len` bytes: each may become four, plus a NUL.
constexpr size_t terminal_text_size(size_t len) {
    return 4 * len + 1;
}

// Writes the shown form of the `len` bytes at `data` into `shown`, which
// holds `size` bytes (terminal_text_size(len) always suffice; a smaller
// buffer gets as many whole bytes as fit: never part of an escape or of a
// character), and a NUL behind them (none when `size` is 0). Returns the
// length written, NUL not counted.
size_t terminal_text(const char* data, size_t len, char* shown, size_t size);

// The same with the character set given: UTF-8 (`utf8`) or any other.
size_t terminal_text_as(bool utf8, const char* data, size_t len, char* shown, size_t size);
