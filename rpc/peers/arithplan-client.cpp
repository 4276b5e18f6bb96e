// arithplan-client: sends ArithPlanServer an arithmetic plan and prints the
// running results it gets back.
//
// Makes one MATHPROC call over TCP through the mathproc_1 stub to the server
// on HOST (found through that host's port mapper). The plan is an operator
// code (1 add, 2 subtract, 3 multiply, 4 divide) applied left to right over
// up to 20 values; without one, it multiplies 1 to 10 (the factorials).
//
//   ArithPlanServer &            # with the port mapper running
//   arithplan-client localhost           # 3 1 2 3 4 5 6 7 8 9 10
//   arithplan-client localhost 1 5 -2 7  # 5 + -2 + 7
#include <rpc/rpc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/number.hpp"
#include "rpc/arithplan/arithplan.hpp"

static const char* const usage =
    "usage: arithplan-client HOST [OPERATOR VALUE...]\n"
    "  OPERATOR 1 add, 2 subtract, 3 multiply, 4 divide; 1 to 20 VALUEs\n";

static bool parse_int(const char* text, int* out) {
    long value = 0;
    if (!whole_number(text, INT_MIN, INT_MAX, &value)) return false;
    *out = static_cast<int>(value);
    return true;
}

static const char* operator_name(int code) {
    switch (code) {
        case 1:
            return "add";
        case 2:
            return "subtract";
        case 3:
            return "multiply";
        case 4:
            return "divide";
        default:
            return "unknown";
    }
}

int main(int argc, char* argv[]) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || argc == 3 || argc > 23) {
        fprintf(stderr, "%s", usage);
        return 2;
    }

    operations plan;
    std::memset(&plan, 0, sizeof plan);
    if (argc == 2) {
        plan.head1 = 3;
        plan.head2 = 10;
        for (int i = 0; i < 10; ++i) plan.items[i] = i + 1;
    } else {
        plan.head2 = argc - 3;
        bool ok = parse_int(argv[2], &plan.head1);
        for (int i = 0; ok && i < plan.head2; ++i) ok = parse_int(argv[3 + i], &plan.items[i]);
        if (!ok) {
            fprintf(stderr, "arithplan-client: OPERATOR and VALUEs must be integers\n%s", usage);
            return 2;
        }
    }

    CLIENT* clnt = clnt_create(argv[1], MATHPROG, INITIAL, "tcp");
    if (clnt == nullptr) {
        clnt_pcreateerror(argv[1]);
        return 1;
    }
    operations* reply = mathproc_1(&plan, clnt);
    if (reply == nullptr) {
        clnt_perror(clnt, "call failed");
        clnt_destroy(clnt);
        return 1;
    }

    printf("Plan: operator %d (%s) over %d values\n", plan.head1, operator_name(plan.head1),
           plan.head2);
    printf("step       value     running\n");
    for (int i = 0; i < reply->head2 && i < 20; ++i)
        printf("%4d %11d %11d\n", i + 1, plan.items[i], reply->items[i]);
    printf("Result: %d (steps without a result: %d, steps that wrapped: %d)\n", reply->tail1,
           reply->tail2, reply->tail3);
    clnt_destroy(clnt);
    return 0;
}
