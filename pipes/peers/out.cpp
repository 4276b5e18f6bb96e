// out: the byte producer that ChunkSiphon starts as "./out".
//
// Writes bursts of bytes to standard output, each burst with one write(2),
// with a pause of PACE milliseconds between bursts, and ends. A burst of
// SIZE bytes is the alphabet from 'a' on, repeated as needed: 25 bytes are
// "abcdefghijklmnopqrstuvwxy". By default it writes a burst of 25 bytes,
// then after 5 seconds one of 6. ChunkSiphon starts it without arguments, so
// the settings come from the environment; the command line, for running it
// by hand, overrides them:
//
//   out [-p PACE] [SIZE...]
//   OUT_BURSTS='SIZE,SIZE...'  OUT_PACE=PACE
//
//   OUT_BURSTS=25 ChunkSiphon     # with ./out in the directory
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipes/peers/producer.hpp"

// Up to PIPE_BUF, a write to a pipe arrives in one piece.
static const long max_size = 4096;
static const long max_pace = 60000;

[[noreturn]] static void usage() {
    fprintf(stderr, "usage: out [-p MILLISECONDS] [SIZE...]\n");
    exit(2);
}

static std::vector<long> split_sizes(const std::string& list) {
    std::vector<long> sizes;
    size_t start = 0;
    for (;;) {
        size_t end = list.find(',', start);
        std::string item = list.substr(start, end == std::string::npos ? end : end - start);
        sizes.push_back(read_number("out", "each size in OUT_BURSTS", item.c_str(), max_size));
        if (end == std::string::npos) return sizes;
        start = end + 1;
    }
}

int main(int argc, char** argv) {
    std::vector<long> sizes = {25, 6};
    long pace = 5000;
    if (const char* env = getenv("OUT_BURSTS")) sizes = split_sizes(env);
    if (const char* env = getenv("OUT_PACE")) pace = read_number("out", "OUT_PACE", env, max_pace);

    for (int opt; (opt = getopt(argc, argv, "p:")) != -1;) {
        if (opt != 'p') usage();
        pace = read_number("out", "-p", optarg, max_pace);
    }
    if (optind < argc) {
        sizes.clear();
        for (int i = optind; i < argc; ++i)
            sizes.push_back(read_number("out", "SIZE", argv[i], max_size));
    }

    for (size_t b = 0; b < sizes.size(); ++b) {
        if (b > 0) pause_ms(pace);
        std::string burst;
        for (long i = 0; i < sizes[b]; ++i) burst += static_cast<char>('a' + i % 26);
        if (write(STDOUT_FILENO, burst.data(), burst.size()) < 0) {
            perror("out: write");
            return 1;
        }
    }
    return 0;
}
