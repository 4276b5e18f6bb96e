#include "services/caps_filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The text of a record is looked at as bytes, in place in the block it was
// read into. Both helpers are inlined wherever they are used, so that each
// build of convert_records below has them in its own instruction set.
[[gnu::always_inline]] static inline bool text_is_bye(const unsigned char* text) {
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
[[gnu::always_inline]] static inline void upper_text(unsigned char* text) {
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
// of each per record. A megabyte a block (and as much asked of a pipe, see
// widen_pipe) halves the system calls of the 64 KiB that a pipe holds by
// default.
static constexpr size_t record_size = sizeof(filter_record);
static constexpr size_t block_records = (1 << 20) / record_size;  // 1048544 bytes

// Asks for a pipe buffer as large as a block, so that a writer ahead of us
// can leave a whole block for one read. A socket or file refuses (EBADF,
// EINVAL), an unprivileged process may be refused a size above
// /proc/sys/fs/pipe-max-size (EPERM): all harmless, the pipe stays as it was.
static void widen_pipe(int fd) {
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(block_records * record_size));
}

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

// Converts the records in place up to the first "bye" and returns how many
// come before it (`count` when there is none); "bye" and what follows are
// left alone. Built twice on x86-64, for AVX2 and for the baseline's SSE2,
// and the loader picks the one the processor runs: one binary for every
// machine, 32 bytes an instruction where the processor has them. Not under
// the sanitizers: the loader runs the choosing function before their
// run-time is up, and ThreadSanitizer's build crashes right there.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("avx2", "default")]]
#endif
static size_t
convert_records(unsigned char* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        unsigned char* text = records + i * record_size + offsetof(filter_record, text);
        if (text_is_bye(text)) return i;
        upper_text(text);
    }
    return count;
}

void caps_filter(int in_fd, int out_fd) {
    widen_pipe(in_fd);
    widen_pipe(out_fd);
    // One block for the process, in static storage as a C filter's would
    // be: nothing here needs the C++ run-time library, which a filter
    // started once per connection would otherwise load for one allocation.
    // So two threads cannot filter at once; a program runs one filter.
    static unsigned char block[block_records * record_size];
    const size_t capacity = sizeof block;
    size_t have = 0;  // bytes in the block: whole records, then a piece of the next
    for (;;) {
        ssize_t n = read(in_fd, block + have, capacity - have);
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
            if (convert_records(block, 1) == 1) write_records(out_fd, block, 1);
            return;
        }
        have += static_cast<size_t>(n);

        size_t whole = have / record_size;
        size_t converted = convert_records(block, whole);
        write_records(out_fd, block, converted);
        if (converted < whole) {
            // "bye": the records before it went out, nothing after it does.
            // Bytes read past it are handed back where the input can take
            // them (a file: whoever reads it next starts right behind "bye",
            // as if we had read record by record); a pipe or socket cannot.
            size_t unread = have - (converted + 1) * record_size;
            if (unread > 0) lseek(in_fd, -static_cast<off_t>(unread), SEEK_CUR);
            return;
        }

        // The piece of the next record moves to the front, to be completed
        // by the next read.
        size_t rest = have - whole * record_size;
        std::memmove(block, block + whole * record_size, rest);
        have = rest;
    }
}
