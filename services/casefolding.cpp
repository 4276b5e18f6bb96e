#include "services/casefolding.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The text of a record is looked at as bytes, in place in the block it was
// read into.
static bool text_is_bye(const unsigned char* text) {
    // As text up to the first NUL: "bye" and then a NUL, whatever follows
    // it. The four bytes compared lie well inside the 52 of the text.
    return std::memcmp(text, "bye", 4) == 0;
}

// Turns a-z before the text's first NUL into A-Z; every other byte (those of
// 128 and above included: they belong to no letter we know) stays as it is.
// Both loops run over all 52 bytes with no branch and no early exit, which
// lets the compiler do 16 or 32 bytes per instruction: the first finds the
// end of the text as the smallest position holding a NUL, the second lowers
// by 32 exactly the small letters before that end.
static void upper_text(unsigned char* text) {
    static_assert(filter_text_size < 256, "positions fit in a byte");
    constexpr unsigned char none = filter_text_size;
    unsigned char end = none;
    for (unsigned char k = 0; k < filter_text_size; ++k) {
        unsigned char nul_here = text[k] == 0 ? k : none;
        end = nul_here < end ? nul_here : end;
    }
    for (unsigned char k = 0; k < filter_text_size; ++k) {
        unsigned char c = text[k];
        bool small = static_cast<unsigned char>(c - 'a') < 26 && k < end;
        text[k] = static_cast<unsigned char>(c - (small ? 32 : 0));
    }
}

bool is_bye(const filter_record& rec) {
    return text_is_bye(reinterpret_cast<const unsigned char*>(rec.text));
}

void to_upper(filter_record& rec) {
    upper_text(reinterpret_cast<unsigned char*>(rec.text));
}

// Input is read in blocks of this many records at most. A read returns what
// the pipe or socket holds at that moment, never waiting for the block to
// fill, so one record typed and awaited still gets its answer at once, while
// a stream of records costs one read and one write per block instead of one
// of each per record.
static constexpr size_t block_records = 1170;  // 65520 bytes
static constexpr size_t record_size = sizeof(filter_record);

// Writes all n bytes, however the descriptor splits them up; false when a
// write fails (errno tells why) or takes nothing. *done counts what went out.
static bool write_all(int fd, const unsigned char* bytes, size_t n, size_t* done) {
    *done = 0;
    while (*done < n) {
        ssize_t w = write(fd, bytes + *done, n - *done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        *done += static_cast<size_t>(w);
    }
    return true;
}

// Writes `count` converted records in as few writes as the descriptor takes.
// A failure is reported exactly as if every record had a write of its own:
// once for the record the failing write hit, then the records behind it are
// written one by one, each reported if it fails too.
static void write_records(int fd, const unsigned char* records, size_t count) {
    size_t done;
    if (write_all(fd, records, count * record_size, &done)) return;
    perror("Could not send");
    for (size_t i = done / record_size + 1; i < count; ++i) {
        if (!write_all(fd, records + i * record_size, record_size, &done)) perror("Could not send");
    }
}

// Converts one record in place in the block; false (and the record left
// alone) if its text is "bye".
static bool convert(unsigned char* record) {
    unsigned char* text = record + offsetof(filter_record, text);
    if (text_is_bye(text)) return false;
    upper_text(text);
    return true;
}

void caps_filter(int in_fd, int out_fd) {
    unsigned char block[block_records * record_size];
    size_t have = 0;  // bytes in the block: whole records, then a piece of the next
    for (;;) {
        ssize_t n = read(in_fd, block + have, sizeof block - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A piece of a record read before the failure is dropped unwritten.
            perror("Reading error!");
            return;
        }
        if (n == 0) {
            // End of input: nothing repeated; a record cut short is handled
            // with its missing bytes zero (not what an earlier block left
            // there) and is the last one.
            if (have == 0) return;
            std::memset(block + have, 0, record_size - have);
            if (convert(block)) write_records(out_fd, block, 1);
            return;
        }
        have += static_cast<size_t>(n);

        size_t whole = have / record_size;
        for (size_t i = 0; i < whole; ++i) {
            if (convert(block + i * record_size)) continue;
            // "bye": the records before it go out, nothing after it. Bytes
            // read past it are handed back where the input can take them (a
            // file: whoever reads it next starts right behind "bye", as if we
            // had read record by record); a pipe or socket cannot.
            write_records(out_fd, block, i);
            size_t unread = have - (i + 1) * record_size;
            if (unread > 0) lseek(in_fd, -static_cast<off_t>(unread), SEEK_CUR);
            return;
        }
        write_records(out_fd, block, whole);

        // The piece of the next record moves to the front, to be completed
        // by the next read.
        size_t rest = have - whole * record_size;
        std::memmove(block, block + whole * record_size, rest);
        have = rest;
    }
}
