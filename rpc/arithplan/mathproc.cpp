// mathproc_1_svc: the ArithPlan server routine, which runs an arithmetic
// plan over the items of the record.
//
// Request: head1 is the operator code (1 add, 2 subtract, 3 multiply,
// 4 divide), head2 how many items the plan uses, items[0 .. head2-1] the
// operands; the tails are ignored.
//
// Reply: head1 as sent; head2 the count actually used (clamped to 0..20);
// items[i] the running result after item i, that is items[0] and then the
// operator applied between the running result and each next item, left to
// right; items past the count are 0. tail1 is the final result (0 for an
// empty plan), tail2 the number of steps without a result (division by
// zero, INT_MIN / -1, unknown operator; such a step gives 0), tail3 the
// number of steps whose result wrapped around the 32-bit range.
//
// Example: head1 1, head2 4, items 1 2 3 4 -> items 1 3 6 10, tail1 10.
// Each step is math_apply (mathprog.hpp), TriCalc's arithmetic too.
#include <cstring>

#include "rpc/arithplan/arithplan.hpp"

operations* mathproc_1_svc(operations* argp, struct svc_req*) {
    // The reply is encoded after we return, so it must outlive the call; the
    // server handles one request at a time.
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
