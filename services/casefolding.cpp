#include "services/casefolding.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool is_bye(const filter_record& rec) {
    // Compared as text up to the first NUL, but never past the record: a
    // text of 52 letters has no NUL of its own.
    return strnlen(rec.text, filter_text_size) == 3 && std::memcmp(rec.text, "bye", 3) == 0;
}

void to_upper(filter_record& rec) {
    for (size_t i = 0; i < filter_text_size && rec.text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(rec.text[i]);
        // Only a-z: bytes of 128 and above belong to no letter we know.
        if (c >= 'a' && c <= 'z') rec.text[i] = static_cast<char>(c - 32);
    }
}

ssize_t read_record(int fd, filter_record& rec) {
    // A record may come in pieces (a pipe or socket hands over what it has);
    // keep reading until it is whole. Each record starts from zeros, so
    // nothing of an earlier record can end up in this one.
    std::memset(&rec, 0, sizeof rec);
    auto* bytes = reinterpret_cast<unsigned char*>(&rec);
    size_t have = 0;
    while (have < sizeof rec) {
        ssize_t n = read(fd, bytes + have, sizeof rec - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;  // end of input
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Writes all of the record, however the descriptor splits it up.
static bool write_record(int fd, const filter_record& rec) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
    size_t done = 0;
    while (done < sizeof rec) {
        ssize_t n = write(fd, bytes + done, sizeof rec - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void caps_filter(int in_fd, int out_fd) {
    filter_record rec;
    for (;;) {
        ssize_t n = read_record(in_fd, rec);
        if (n < 0) {
            perror("Reading error!");
            return;
        }
        if (n == 0) return;  // end of input: nothing more to convert, nothing repeated
        if (is_bye(rec)) return;
        to_upper(rec);
        if (!write_record(out_fd, rec)) perror("Could not send");
        // A record cut short by end of input was the last one.
        if (static_cast<size_t>(n) < sizeof rec) return;
    }
}
