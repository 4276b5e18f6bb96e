// CapsFilter's record and its filter loop.
//
// CapsFilter reads and writes fixed 56-byte filter_records on its standard
// input and output; the loop that does so lives here, in caps_filter(), so
// that the program and anything else that wants to drive it (tests, a fuzz
// target) run the very same code.
#pragma once

#include <cstddef>

inline constexpr size_t filter_text_size = 52;

struct filter_record {
    unsigned char prefix[4];      // not interpreted: written back as it came
    char text[filter_text_size];  // ends at its first NUL or at the end of the record
};
static_assert(sizeof(filter_record) == 56);
static_assert(offsetof(filter_record, text) == 4);

// True if the record's text is exactly "bye": the record that ends the filter.
bool is_bye(const filter_record& rec);

// Turns the small letters a-z of the text, up to its first NUL, into capitals.
// Every other byte, the prefix and the bytes behind the text are left alone.
void to_upper(filter_record& rec);

// The filter: reads records from in_fd, writes each converted record to
// out_fd, and stops at a "bye" record (writing nothing for it), at end of
// input, or when a read fails ("Reading error!" on standard error). A failed
// write is reported as "Could not send" and the filter goes on. Input is read
// ahead in blocks of many records, each converted and written as soon as it
// is whole; a record never takes a byte of another.
void caps_filter(int in_fd, int out_fd);
