// operate_1_svc: the TriCalc server routine.
//
// opcode 1 adds, 2 subtracts, 3 multiplies and 4 divides operand1 by
// operand2, truncating toward zero. Sums, differences and products that
// leave the 32-bit range wrap around, as two's complement hardware does. A
// division by zero, INT_MIN / -1 (whose quotient does not fit) and an
// unknown opcode have no result and give 0, so every request gets a reply.
#include <climits>
#include <cstdint>

#include "rpc/tricalc/tricalc.hpp"

static int calculate(int a, int b, int opcode) {
    // 64 bits hold any sum, difference or product of two ints exactly;
    // converting back keeps the low 32 bits.
    int64_t x = a, y = b;
    switch (opcode) {
        case 1:
            return static_cast<int>(x + y);
        case 2:
            return static_cast<int>(x - y);
        case 3:
            return static_cast<int>(x * y);
        case 4:
            if (b == 0 || (a == INT_MIN && b == -1)) return 0;
            return a / b;
        default:
            return 0;
    }
}

int* operate_1_svc(Operation* argp, struct svc_req*) {
    // The reply is encoded after we return, so the result must outlive the
    // call; the server handles one request at a time.
    static int result;
    result = calculate(argp->operand1, argp->operand2, argp->opcode);
    return &result;
}
