// operate_1_svc: the TriCalc server routine.
//
// opcode 1 adds, 2 subtracts, 3 multiplies and 4 divides operand1 by
// operand2, truncating toward zero. Sums, differences and products that
// leave the 32-bit range wrap around, as two's complement hardware does. A
// division by zero, INT_MIN / -1 (whose quotient does not fit) and an
// unknown opcode have no result and give 0, so every request gets a reply.
// The arithmetic is ArithPlan's too (math_apply in mathprog.hpp).
#include "rpc/tricalc/tricalc.hpp"

int* operate_1_svc(Operation* argp, struct svc_req*) {
    // The reply is encoded after we return, so the result must outlive the
    // call; the server handles one request at a time.
    static int result;
    result = math_apply(argp->operand1, argp->operand2, argp->opcode).value;
    return &result;
}
