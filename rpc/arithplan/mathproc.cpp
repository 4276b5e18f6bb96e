// mathproc_1_svc: the ArithPlan server routine, which runs the arithmetic
// plan of the record as rpc/README.md describes it (the tails of the
// request are ignored). Each step is math_apply (mathprog.hpp), TriCalc's
// arithmetic too.
//
// Example: head1 1, head2 4, items 1 2 3 4 -> items 1 3 6 10, tail1 10.
#include <cstring>

#include "rpc/arithplan/arithplan.hpp"

operations* mathproc_1_svc(operations* argp, struct svc_req*) {
    // Outlives the call: the reply is encoded after we return, and the server
    // handles one request at a time.
    static operations result;
    std::memset(&result, 0, sizeof result);

    int count = argp->head2 < 0 ? 0 : argp->head2 > 20 ? 20 : argp->head2;
    result.head1 = argp->head1;
    result.head2 = count;
    if (count == 0) return &result;

    int running = argp->items[0];
    result.items[0] = running;
    for (int i = 1; i < count; ++i) {
        math_step s = math_apply(running, argp->items[i], argp->head1);
        running = s.value;
        result.items[i] = running;
        result.tail2 += s.undefined;
        result.tail3 += s.wrapped;
    }
    result.tail1 = running;
    return &result;
}
