// p1: the line producer that LineSiphon starts as "./p1".
//
// Writes COUNT text lines, each ended by a line end, to standard output,
// with a pause of PACE milliseconds between them, and ends. The texts are
// written in turn, over again if COUNT asks for more; by default they are
// "one", "two" and "three". LineSiphon starts it without arguments, so the
// settings come from the environment; the command line, for running it by
// hand, overrides them. With -u (P1_UNENDED=1) the last line goes out
// without its line end, as a producer that stops mid-line would leave it:
//
//   p1 [-u] [-n COUNT] [-p PACE] [TEXT...]
//   P1_COUNT=COUNT  P1_PACE=PACE  P1_TEXT='TEXT<newline>TEXT...'  P1_UNENDED=1
//
// COUNT defaults to the number of texts and PACE to 0: all lines at once,
// which the pipe holds until the reader takes them, one a second.
//
//   P1_TEXT=$'first\n\nlast' LineSiphon     # with ./p1 in the directory
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipes/peers/producer.hpp"

static const long max_count = 1000000;
static const long max_pace = 60000;

[[noreturn]] static void usage() {
    fprintf(stderr, "usage: p1 [-u] [-n COUNT] [-p MILLISECONDS] [TEXT...]\n");
    exit(2);
}

// One text per line of the variable; an empty line is an empty text.
static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        texts.push_back(text.substr(start, end - start));
    texts.push_back(text.substr(start));
    return texts;
}

int main(int argc, char** argv) {
    std::vector<std::string> texts = {"one", "two", "three"};
    long count = -1;  // as many as there are texts
    long pace = 0;
    long unended = 0;  // 1: no line end after the last line
    if (const char* env = getenv("P1_TEXT")) texts = split_lines(env);
    if (const char* env = getenv("P1_COUNT")) count = read_number("p1", "P1_COUNT", env, max_count);
    if (const char* env = getenv("P1_PACE")) pace = read_number("p1", "P1_PACE", env, max_pace);
    if (const char* env = getenv("P1_UNENDED")) unended = read_number("p1", "P1_UNENDED", env, 1);

    for (int opt; (opt = getopt(argc, argv, "un:p:")) != -1;) {
        switch (opt) {
            case 'n':
                count = read_number("p1", "-n", optarg, max_count);
                break;
            case 'p':
                pace = read_number("p1", "-p", optarg, max_pace);
                break;
            case 'u':
                unended = 1;
                break;
            default:
                usage();
        }
    }
    if (optind < argc) texts.assign(argv + optind, argv + argc);
    if (count < 0) count = static_cast<long>(texts.size());

    // Each line goes out as soon as it is written: the reader sees the pace.
    for (long i = 0; i < count; ++i) {
        if (i > 0) pause_ms(pace);
        const std::string& text = texts[static_cast<size_t>(i) % texts.size()];
        bool last = i == count - 1;
        printf("%s%s", text.c_str(), last && unended ? "" : "\n");
        fflush(stdout);
    }
    return 0;
}
