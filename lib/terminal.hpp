// Printing bytes another process chose.
//
// A message, datagram or name from outside may hold terminal control
// sequences (ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it).
// terminal_text returns the bytes with every control byte (0x00-0x1F) and
// DEL as \xNN (upper-case hex, e.g. \x1B); all other bytes, UTF-8 included,
// stay as they came. Only what is shown is escaped: what a program sends on
// or writes to a FIFO stays byte for byte what it received.
#pragma once

#include <cstddef>
#include <string>

std::string terminal_text(const char* data, size_t len);
