// CapsFilter: an upper-case filter of fixed 56-byte records.
//
// Reads records from standard input, turns the small letters of each
// record's text into capitals and writes the whole record back on standard
// output; the first 4 bytes (the prefix) pass through untouched. A record
// whose text is "bye" ends the filter, as does end of input. It is meant to
// be started by a super-server, which joins standard input and output to a
// client's connection:
//
//   superserver 9000 &     # starts ./CapsFilter for every connection
//   caps-client 9000
//
// It works just as well on a pipe or a file of records:
//
//   CapsFilter < records > converted
//
// A single record, sent and awaited, is answered at once; a stream of them
// costs one read and one write per megabyte. From a file it leaves the
// offset right behind a "bye" record, for whoever reads on.
//
// The exit status is 0 in every case.
#include <csignal>
#include <cstdio>

#include "services/caps_filter.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that hangs up must not kill us with SIGPIPE: the write fails
    // instead, is reported, and the next read finds the end of input.
    signal(SIGPIPE, SIG_IGN);
    caps_filter(0, 1);
    return 0;
}
