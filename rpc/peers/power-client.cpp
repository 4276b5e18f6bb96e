// power-client: asks PowerServer for the square of one number.
//
// Makes one SQUAREPROC call over UDP through the squareproc_1 stub to the
// server on HOST (found through that host's port mapper) and prints the
// answer. The reply carries 32 bits, so VALUE is kept to the numbers whose
// square fits: -46340 to 46340.
//
//   PowerServer &                # with the port mapper running
//   power-client localhost 12
//   12 squared is 144
#include <rpc/rpc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/number.hpp"
#include "rpc/power/power.hpp"

static constexpr long largest_value = 46340;  // 46340^2 < 2^31 <= 46341^2

int main(int argc, char* argv[]) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: power-client HOST VALUE\n");
        return 2;
    }
    long value = 0;
    if (!whole_number(argv[2], -largest_value, largest_value, &value)) {
        fprintf(stderr, "power-client: VALUE must be an integer from %ld to %ld\n", -largest_value,
                largest_value);
        return 2;
    }

    CLIENT* clnt = clnt_create(argv[1], SQUARE_PROG, SQUARE_VERS, "udp");
    if (clnt == nullptr) {
        clnt_pcreateerror(argv[1]);
        return 1;
    }
    square_in in;
    in.value = value;
    square_out* out = squareproc_1(&in, clnt);
    if (out == nullptr) {
        clnt_perror(clnt, "call failed");
        clnt_destroy(clnt);
        return 1;
    }
    printf("%ld squared is %ld\n", value, out->result);
    clnt_destroy(clnt);
    return 0;
}
