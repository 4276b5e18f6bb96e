// Printing bytes another process chose.
//
// A message, datagram or name from outside may hold terminal control
// sequences (ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it).
// terminal_text writes the bytes with every control byte (0x00-0x1F) and
// DEL as \xNN (upper-case hex, e.g. \x1B); all other bytes, UTF-8 included,
// stay as they came. Only what is shown is escaped: what a program sends on
// or writes to a FIFO stays byte for byte what it received.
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
// buffer gets as many whole bytes as fit), and a NUL behind them. Returns
// the length written, NUL not counted.
size_t terminal_text(const char* data, size_t len, char* shown, size_t size);
