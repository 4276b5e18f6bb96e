/* Reference filters of 56-byte records (a 4-byte prefix, then a 52-byte
 * text that ends at its first NUL): small letters of the text become
 * capitals, a record whose text is "bye" ends the filter. They read up to
 * BLOCK_RECORDS whole records at a time (1170, 64 KiB, unless the build
 * says otherwise) and write each block's records in one write, as CapsFilter
 * does. Built with WIDE_PIPES, they also ask for pipe buffers as large as a
 * block, without which a read of a pipe never returns more than 64 KiB.
 *
 *   ref-caps-filter plain    the obvious C: strnlen, then a test per byte
 *   ref-caps-filter vector   two branch-free loops over all 52 bytes, which
 *                            the compiler turns into vector instructions
 *   ref-caps-filter copy     no conversion at all: the records go out as
 *                            they came, the most a filter's pipes carry */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define RECORD 56
#define TEXT 52
#ifndef BLOCK_RECORDS
#define BLOCK_RECORDS 1170
#endif
#define BLOCK (BLOCK_RECORDS * RECORD)

static void plain(unsigned char* t) {
    size_t len = strnlen((const char*)t, TEXT);
    for (size_t k = 0; k < len; ++k)
        if (t[k] >= 'a' && t[k] <= 'z') t[k] -= 32;
}

static void vector(unsigned char* t) {
    unsigned char end = TEXT;
    for (unsigned char k = 0; k < TEXT; ++k) {
        unsigned char at = t[k] == 0 ? k : TEXT;
        end = at < end ? at : end;
    }
    for (unsigned char k = 0; k < TEXT; ++k) {
        unsigned char c = t[k];
        t[k] = (unsigned char)(c - ((unsigned char)(c - 'a') < 26 && k < end ? 32 : 0));
    }
}

static void copy(unsigned char* t) {
    (void)t;
}

static int put(const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "plain";
    void (*convert)(unsigned char*) = strcmp(how, "vector") == 0 ? vector
                                      : strcmp(how, "copy") == 0 ? copy
                                                                 : plain;
#ifdef WIDE_PIPES
    fcntl(0, F_SETPIPE_SZ, BLOCK);
    fcntl(1, F_SETPIPE_SZ, BLOCK);
#endif
    static unsigned char block[BLOCK];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(0, block + have, sizeof block - have);
        if (n <= 0) return 0;
        have += (size_t)n;
        size_t whole = have / RECORD, i;
        for (i = 0; i < whole; ++i) {
            unsigned char* text = block + i * RECORD + 4;
            if (memcmp(text, "bye", 4) == 0) break;
            convert(text);
        }
        if (put(block, i * RECORD) != 0) return 0;
        if (i < whole) return 0;
        memmove(block, block + whole * RECORD, have - whole * RECORD);
        have -= whole * RECORD;
    }
}
