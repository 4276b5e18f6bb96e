// TriCalcConsole: the calculator client of TriCalc.
//
// Asks for two operands and an operator code (1 add, 2 subtract,
// 3 multiply, 4 divide), has TriCalcServer on the named host work out the
// result with one call over UDP, prints it and ends. The port mapper on that
// host tells the library where the server listens.
//
//   TriCalcServer &              # with the port mapper running
//   TriCalcConsole localhost
//   Enter two operans and one operator3 4 1
//   Result is: 7
#include <rpc/rpc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/number.hpp"
#include "rpc/tricalc/tricalc.hpp"

// One whitespace-separated decimal integer from standard input, as "%d"
// would read it, but refusing words that are not wholly a number and
// numbers beyond an int instead of guessing a value for them.
static bool read_int(int* out) {
    char word[32];
    if (scanf("%31s", word) != 1) return false;  // end of input
    int next = getchar();
    if (next != EOF && next != ' ' && next != '\t' && next != '\n' && next != '\r')
        return false;  // longer than any int
    long value = 0;
    if (!whole_number(word, INT_MIN, INT_MAX, &value)) return false;
    *out = static_cast<int>(value);
    return true;
}

// One calculation on the TriCalc server of `host`.
static void mathprog_1(char* host) {
    CLIENT* clnt = clnt_create(host, MATHPROG, INITIAL, "udp");
    if (clnt == nullptr) {
        clnt_pcreateerror(host);
        exit(1);
    }

    printf("Enter two operans and one operator");
    fflush(stdout);  // a prompt without a line end
    Operation operate_1_arg;
    if (!read_int(&operate_1_arg.operand1) || !read_int(&operate_1_arg.operand2) ||
        !read_int(&operate_1_arg.opcode)) {
        // Nothing is sent for a half-read calculation.
        fprintf(stderr,
                "TriCalcConsole: expected three integers: two operands and an "
                "operator code\n");
        clnt_destroy(clnt);
        exit(1);
    }

    int* result_1 = operate_1(&operate_1_arg, clnt);
    if (result_1 == nullptr)
        clnt_perror(clnt, "call failed");
    else
        printf("Result is: %d\n", *result_1);
    clnt_destroy(clnt);
}

int main(int argc, char* argv[]) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        printf("usage: %s server_host\n", argc > 0 ? argv[0] : "TriCalcConsole");
        exit(1);
    }
    mathprog_1(argv[1]);
    exit(0);
}
